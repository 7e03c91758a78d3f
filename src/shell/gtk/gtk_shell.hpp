#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/backend.hpp"
#include "shell/ui_assets.hpp"

namespace morvane::shell::gtk {

// Finds an interface file by its path below the app origin ("index.html", "assets/app.js").
using AssetResolver = std::function<const UiAsset*(std::string_view path)>;

struct GtkOptions {
  // The embedded interface files when empty.
  AssetResolver assets;
};

// The menu bar as one window's widgets show it; for tests and diagnostics.
struct MenuItemView {
  enum class Kind { standard, check, separator };
  Kind kind = Kind::standard;
  std::string title;
  bool checked = false;
  bool enabled = true;
  // As GTK names it ("<Primary>n" for Ctrl+N); empty when the item has none.
  std::string accelerator;
};
struct MenuView {
  std::string title;
  std::vector<MenuItemView> items;
};

// Whether GTK can open a display (X11 or Wayland). Initialises GTK on the calling thread when it can, which is
// what the shell's own start would do next; a display that cannot be opened is a user's setup, not a fault.
bool display_available();

// The desktop shell: GTK 3 windows, each with a menu bar and a WebKitGTK web view. The interface is served
// over the "morvane" scheme (morvane://app/<path>); command calls arrive over the same scheme as POST bodies
// and are handed to a worker at once; answers and events are finished on the main thread.
class GtkShell : public Backend {
public:
  explicit GtkShell(GtkOptions options = {});
  ~GtkShell() override;

  // These wait for the main thread: call them from another thread while the loop runs.
  Result<void> save_snapshot(const std::string& label, const std::filesystem::path& png);
  std::optional<std::vector<MenuView>> menu_view(const std::string& label);
  // Presses a key of the window's menus as the keyboard would ("<Control>equal"); false when none took it.
  bool press_accelerator(const std::string& label, const std::string& accelerator);
  // The zoom level of the window's page (1 is normal size).
  std::optional<double> zoom_level(const std::string& label);
  // Runs `body` in the window's page as the body of an async function and gives what it returns (a promise is waited
  // for) as JSON text; for benchmarks that act in the page as a person would. Nullopt when the window is missing,
  // the script threw, or no answer came within `limit`.
  std::optional<std::string> run_script(const std::string& label, const std::string& body,
                                        std::chrono::seconds limit = std::chrono::seconds(120));
  // Answers the file chooser that is open, as a person would: with `folder` chosen (once the chooser shows it), or
  // cancelled when absent. Gives the chooser's title and whether it picks folders; nullopt when none is open.
  struct OpenChooser {
    std::string title;
    bool picks_folders = false;
  };
  std::optional<OpenChooser> answer_chooser(const std::optional<std::filesystem::path>& folder);
  // Opens the About box from the window's menu item, as a person would, and closes it again. Gives its program name
  // and the size of its logo (0 by 0 without one); nullopt when the window has no About item.
  struct AboutBox {
    std::string program_name;
    int logo_width = 0;
    int logo_height = 0;
  };
  std::optional<AboutBox> open_about(const std::string& label);

  Result<void> start(detail::AppCore& core) override;
  void run_loop() override;
  void quit_loop() override;
  void post_main(std::function<void()> work) override;
  void create_window(const WindowConfig& config) override;
  void close_window(const std::string& label) override;
  void destroy_window(const std::string& label) override;
  void drop_all_windows() override;
  void set_title(const std::string& label, const std::string& title) override;
  void set_background_color(const std::string& label, Rgba color) override;
  void set_theme(const std::string& label, WindowTheme theme) override;
  void focus_window(const std::string& label, const std::string& startup_id) override;
  void set_menu_bar(const MenuBar& bar) override;
  void deliver(const std::string& label, Delivery delivery) override;
  std::optional<std::filesystem::path> save_dialog(const SaveDialogOptions& options) override;
  Result<std::optional<std::filesystem::path>> folder_dialog(const FolderDialogOptions& options) override;
  Result<void> notify(const std::string& title, const std::string& body) override;
  Result<void> open(const std::string& target) override;

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
};

} // namespace morvane::shell::gtk
