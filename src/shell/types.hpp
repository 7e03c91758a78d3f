#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morvane::shell {

// What the shell shows of the application: the About panel, notification sender name, window titles.
struct AppInfo {
  std::string product_name;
  std::string version;
  std::string identifier;
};

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// A window's light or dark look; `system` follows the desktop's choice.
enum class WindowTheme { system, light, dark };

// A window to create. `url` is either a path of the embedded interface files ("index.html", "panel.html#x")
// or an absolute URL; a path is served over the shell's own scheme.
struct WindowConfig {
  std::string label;
  std::string title;
  std::string url = "index.html";
  Size size{800, 600};
  std::optional<Size> min_size;
};

// Only the close request and the destruction are reported; moves, resizes, focus and the like are not.
enum class WindowEventKind { close_requested, destroyed };

struct WindowEvent {
  std::string label;
  WindowEventKind kind;
};

struct MenuEvent {
  std::string id;
};

enum class RunEventKind { ready, exit_requested, exit };

struct RunEvent {
  RunEventKind kind;
  // The code `exit(code)` asked for; absent when the exit comes from the last window closing.
  std::optional<int> exit_code;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions; // without the dot
};

struct SaveDialogOptions {
  std::string title;
  std::string default_name;
  std::optional<std::filesystem::path> default_folder;
  std::vector<FileFilter> filters;
  // The window the dialog belongs to; the main window when absent or unknown.
  std::optional<std::string> parent_window;
};

struct FolderDialogOptions {
  std::string title;
  std::optional<std::filesystem::path> default_folder;
  // The window the dialog belongs to; the main window when absent or unknown.
  std::optional<std::string> parent_window;
};

} // namespace morvane::shell
