/*
 * Holds the shared state behind check items and gives the titles of the standard items. A setter
 * changes the state under its mutex, then tells the observers after releasing it. The id and title
 * are const, so they are read without the lock.
 */
#include "shell/menu.hpp"

#include <mutex>
#include <utility>

namespace morvane::shell {

struct CheckItem::State {
  const std::string id;
  const std::string title;
  mutable std::mutex mutex;
  bool checked;
  bool enabled;
  std::vector<std::pair<const void*, std::function<void()>>> observers;

  State(std::string id_, std::string title_, bool checked_, bool enabled_)
      : id(std::move(id_)), title(std::move(title_)), checked(checked_), enabled(enabled_) {}

  // Callbacks are copied under the lock and run outside it, because one that calls `checked()` or
  // `unobserve` takes the same non-recursive mutex. A callback removed after the copy was made can
  // therefore still run once.
  void changed() {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mutex);
      for (auto& [owner, callback] : observers)
        callbacks.push_back(callback);
    }
    for (auto& callback : callbacks)
      callback();
  }
};

CheckItem::CheckItem(std::string id, std::string title, bool checked, bool enabled)
    : state_(std::make_shared<State>(std::move(id), std::move(title), checked, enabled)) {}

const std::string& CheckItem::id() const {
  return state_->id;
}
const std::string& CheckItem::title() const {
  return state_->title;
}

bool CheckItem::checked() const {
  std::lock_guard lock(state_->mutex);
  return state_->checked;
}

bool CheckItem::enabled() const {
  std::lock_guard lock(state_->mutex);
  return state_->enabled;
}

void CheckItem::set_checked(bool checked) const {
  {
    std::lock_guard lock(state_->mutex);
    // Setting the current value tells nobody, so an observer that sets the same mark in reply does
    // not start an endless round.
    if (state_->checked == checked)
      return;
    state_->checked = checked;
  }
  state_->changed();
}

void CheckItem::set_enabled(bool enabled) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->enabled == enabled)
      return;
    state_->enabled = enabled;
  }
  state_->changed();
}

void CheckItem::observe(const void* owner, std::function<void()> callback) const {
  std::lock_guard lock(state_->mutex);
  // An owner has one callback at most: observing again replaces the earlier one in its place.
  for (auto& entry : state_->observers) {
    if (entry.first == owner) {
      entry.second = std::move(callback);
      return;
    }
  }
  state_->observers.emplace_back(owner, std::move(callback));
}

void CheckItem::unobserve(const void* owner) const {
  std::lock_guard lock(state_->mutex);
  // The owner is only compared as an address, never followed. An unknown owner changes nothing.
  std::erase_if(state_->observers, [&](const auto& entry) { return entry.first == owner; });
}

std::string standard_item_title(StandardItem item, const std::string& product_name) {
  switch (item) {
  case StandardItem::about:
    return "About " + product_name;
  case StandardItem::quit:
    return "Quit " + product_name;
  case StandardItem::undo:
    return "Undo";
  case StandardItem::redo:
    return "Redo";
  case StandardItem::cut:
    return "Cut";
  case StandardItem::copy:
    return "Copy";
  case StandardItem::paste:
    return "Paste";
  case StandardItem::select_all:
    return "Select All";
  case StandardItem::minimize:
    return "Minimize";
  case StandardItem::close_window:
    return "Close Window";
  case StandardItem::zoom_in:
    return "Zoom In";
  case StandardItem::zoom_out:
    return "Zoom Out";
  case StandardItem::zoom_reset:
    return "Actual Size";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return {};
}

} // namespace morvane::shell
