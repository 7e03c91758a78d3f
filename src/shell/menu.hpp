#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace morvane::shell {

// The platform's own items, with the platform's titles and shortcuts. They act by themselves and raise no
// menu event. The zoom items scale the page of the window whose menu holds them.
enum class StandardItem {
  about,
  quit,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  minimize,
  close_window,
  zoom_in,
  zoom_out,
  zoom_reset
};

// A check item of the menu bar. Copies share one state: every window shows the same mark, and a copy kept
// elsewhere (a map of panel items) checks the item in every window's bar. Safe from any thread.
class CheckItem {
public:
  CheckItem(std::string id, std::string title, bool checked = false, bool enabled = true);

  const std::string& id() const;
  const std::string& title() const;
  bool checked() const;
  bool enabled() const;
  void set_checked(bool checked) const;
  void set_enabled(bool enabled) const;

  // For shell implementations: `callback` runs (on the changing thread) after every change of the mark or
  // the enabled state until `unobserve(owner)`.
  void observe(const void* owner, std::function<void()> callback) const;
  void unobserve(const void* owner) const;

  friend bool operator==(const CheckItem& a, const CheckItem& b) { return a.state_ == b.state_; }

  struct State;

private:
  std::shared_ptr<State> state_;
};

struct Separator {
  friend bool operator==(const Separator&, const Separator&) = default;
};

// An item of the application's own: choosing it, or pressing its accelerator, raises a menu event with its id.
// `accelerator` is written as GTK writes them ("<Control>n", "<Control>comma"); empty for none.
struct ActionItem {
  std::string id;
  std::string title;
  std::string accelerator;
  friend bool operator==(const ActionItem&, const ActionItem&) = default;
};

using MenuEntry = std::variant<StandardItem, CheckItem, Separator, ActionItem>;

struct Menu {
  std::string title;
  std::vector<MenuEntry> items;
};

struct MenuBar {
  // The main window's bar ("main").
  std::vector<Menu> menus;
  // The bar of every other window (a panel window), which has no use for the main window's own items; the main
  // window's bar when empty.
  std::vector<Menu> panel_menus;
};

// The title the shell shows for a standard item; `product_name` fills About and Quit.
std::string standard_item_title(StandardItem item, const std::string& product_name);

} // namespace morvane::shell
