// The window as the desktop sees it, in a real X server: a desktop groups a program's windows with its menu entry
// by the class the windows carry (the entry's StartupWMClass) and shows the icon they name. Both are checked against
// the menu entry the installation writes, so the entry and the windows cannot drift apart.
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "shell/app.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "support/build_paths.hpp"

namespace morvane::shell::gtk {
namespace {

std::map<std::string, std::string> desktop_entry_keys() {
  std::map<std::string, std::string> keys;
  std::ifstream file(test_support::kDesktopEntry);
  for (std::string line; std::getline(file, line);) {
    if (auto equals = line.find('='); equals != std::string::npos)
      keys[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return keys;
}

// WM_CLASS holds the instance name and the class, each ended by a NUL.
std::pair<std::string, std::string> window_class(GtkWindow* window) {
  GdkAtom type = nullptr;
  gint format = 0;
  gint length = 0;
  guchar* data = nullptr;
  if (!gdk_property_get(gtk_widget_get_window(GTK_WIDGET(window)), gdk_atom_intern_static_string("WM_CLASS"),
                        gdk_atom_intern_static_string("STRING"), 0, 1024, FALSE, &type, &format, &length, &data))
    return {};
  std::string both(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  g_free(data);
  auto end = both.find('\0');
  if (end == std::string::npos)
    return {both, ""};
  return {both.substr(0, end), std::string(both.c_str() + end + 1)};
}

TEST(GtkShell, WindowsCarryTheClassAndIconOfTheMenuEntry) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display)
    GTEST_SKIP() << "no X display: run under xvfb-run (CTest does)";
  auto entry = desktop_entry_keys();
  ASSERT_FALSE(entry["StartupWMClass"].empty()) << test_support::kDesktopEntry;

  std::vector<std::pair<std::string, std::string>> classes;
  std::string icon;
  App app = Builder()
                .info(AppInfo{"Morvane", "0.3.0-beta", "com.calderwyn.morvane"})
                .window(WindowConfig{"main", "Morvane", "about:blank", {640, 480}, std::nullopt})
                .window(WindowConfig{"git-window", "Git", "about:blank", {320, 240}, std::nullopt})
                .restart_by_exec(false)
                .setup([&](const AppHandle& handle) -> Result<void> {
                  // Set-up runs on the main thread once the windows exist.
                  GList* windows = gtk_window_list_toplevels();
                  for (GList* item = windows; item; item = item->next) {
                    if (gtk_window_get_window_type(GTK_WINDOW(item->data)) == GTK_WINDOW_TOPLEVEL)
                      classes.push_back(window_class(GTK_WINDOW(item->data)));
                  }
                  g_list_free(windows);
                  if (const char* name = gtk_window_get_default_icon_name())
                    icon = name;
                  handle.exit(0);
                  return {};
                })
                .build(std::make_shared<GtkShell>());
  auto result = app.run();
  ASSERT_TRUE(result) << result.error().message;

  EXPECT_GE(classes.size(), 2u);
  for (const auto& [instance, window_class] : classes) {
    EXPECT_EQ(instance, entry["StartupWMClass"]);
    EXPECT_EQ(window_class, entry["StartupWMClass"]);
  }
  EXPECT_EQ(icon, entry["Icon"]);
}

} // namespace
} // namespace morvane::shell::gtk
