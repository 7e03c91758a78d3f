#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "shell/app_handle.hpp"
#include "shell/menu.hpp"
#include "json/record.hpp"

namespace morvane::commands::window_manager {

// One panel window: its short name, window label, title (the text of its View-menu item), inner size and the id
// of its View-menu check item.
struct Panel {
  std::string_view name;
  std::string_view label;
  std::string_view title;
  shell::Size size;
  std::string_view menu_id;
};

// The twelve panels, in View-menu order.
std::span<const Panel> panels();
const Panel* panel_by_label(std::string_view label);
const Panel* panel_by_menu_id(std::string_view menu_id);

// The View-menu check items by menu id. The same items sit in the menu bar, so setting a mark here changes
// the menu. Application-wide state object. The mutex is held for the look-up only.
class PanelMenuItems {
public:
  explicit PanelMenuItems(std::map<std::string, shell::CheckItem> items) : items_(std::move(items)) {}
  std::optional<shell::CheckItem> find(std::string_view menu_id) const {
    std::lock_guard lock(mutex_);
    auto found = items_.find(std::string(menu_id));
    return found == items_.end() ? std::nullopt : std::optional<shell::CheckItem>(found->second);
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

private:
  mutable std::mutex mutex_;
  std::map<std::string, shell::CheckItem> items_;
};

// Sets or clears the View-menu mark of the panel window `label`; any other label does nothing. Looks in
// PanelMenuItems first, then in the installed menu bar; logs a warning when neither has the item.
void update_menu_check(const shell::AppHandle& app, std::string_view label, bool checked);

// The panel named by its window label ("git-window") or its short name ("git").
const Panel* panel_by_name(std::string_view panel);

// Opens the window of `panel` (label or short name), or brings it to the front when it is open, and checks its
// View-menu item. With a chat id the window is told which chat to show ("panel-window-chat-changed"): at once when
// it was open, half a second after creation otherwise (time for its page to start listening). Fails with "Unknown
// panel: {}" or "Failed to create {} window: {}".
Result<void> open_panel_window(const shell::AppHandle& app, std::string_view panel, std::string_view chat_id = {});

// The window label of `panel` without consulting the table: itself when it ends in "-window", else with the
// suffix added.
std::string panel_label(std::string_view panel);

// The theme of the window `label` and its background colour, from the interface's theme name ("dark", "light",
// "parchment"; any other name follows the desktop with a transparent background). Failures are ignored.
void set_theme(const shell::AppHandle& app, std::string_view label, std::string_view theme);

// Asks the window `label` to close when it is open.
void close_panel_window(const shell::AppHandle& app, std::string_view label);

// The View-menu action of `menu_id`: closes the panel's window when it is open, opens it otherwise; an id of no
// panel does nothing. Failures are dropped.
void toggle_panel(const shell::AppHandle& app, std::string_view menu_id);

// "panel-window-chat-changed": the chat the panel window with this label is to show.
struct PanelChatChanged {
  static constexpr std::string_view event_name = "panel-window-chat-changed";
  std::string panel;
  std::string chat_id;

  static constexpr std::string_view json_name = "PanelChatChanged";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("panel", &PanelChatChanged::panel), field("chat_id", &PanelChatChanged::chat_id)};
  }
};

} // namespace morvane::commands::window_manager
