// The application-service commands through the command table of a headless application: panel windows and their
// chat, themes, the live tier, the data folder, save-as, the desktop tools and the folder diagnostics.
#include <sys/stat.h>

#include "app_harness.hpp"
#include "files/desktop_files.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "system/desktop.hpp"
#include "system/live_tier.hpp"

namespace morvane::app::testing {
namespace {

using nlohmann::json;
using test_support::ScopedEnv;

class SystemCommands : public AppTest {};

// Gathers the payloads one window received into a single JSON array, so a test can compare the
// whole list, order included, or count it with size().
json chat_events(AppHarness& app, const std::string& window) {
  return json(app.events("panel-window-chat-changed", window));
}

// Opens the same panel three times, by short name and by label. Both forms lead to the label
// task-window, so the window list holds one panel beside main.
TEST_F(SystemCommands, PanelWindowsByShortNameOrLabelWithTheirChat) {
  AppHarness app;
  app.start();
  EXPECT_EQ(app.answer("open_panel_window", {{"panel", "task"}, {"chatId", "c1"}}), (json{{"ok", nullptr}}));
  // The empty chatId must add no event: after these two opens the array expected below still has a
  // single entry, the one for c1.
  EXPECT_EQ(app.answer("open_panel_window", {{"panel", "task-window"}, {"chatId", ""}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(app.handle().windows(), (std::vector<std::string>{"main", "task-window"}));
  // The shell makes the window on its own loop, a moment after the command answered.
  ASSERT_TRUE(eventually([&] { return app.shell->window("task-window").has_value(); }));
  auto window = app.shell->window("task-window");
  EXPECT_EQ(window->config.url, "index.html#/task-window");
  EXPECT_EQ(window->config.title, "Tasks");
  // A new window hears its chat once its page had time to listen.
  const json told = json::array({{{"chat_id", "c1"}, {"panel", "task-window"}}});
  // Waiting for c1 here keeps the count after the next open meaningful: one event before it, two
  // after.
  EXPECT_TRUE(eventually([&] { return chat_events(app, "task-window") == told; }));
  // An open one hears it at once.
  EXPECT_EQ(app.answer("open_panel_window", {{"panel", "task"}, {"chatId", "c2"}}), (json{{"ok", nullptr}}));
  EXPECT_TRUE(eventually([&] { return chat_events(app, "task-window").size() == 2; }));

  EXPECT_EQ(app.answer("open_panel_window", {{"panel", "nope"}, {"chatId", ""}}),
            (json{{"err", "Unknown panel: nope"}}));
  EXPECT_EQ(app.answer("is_panel_window_open", {{"panel", "task"}}), (json{{"ok", true}}));
  EXPECT_EQ(app.answer("close_panel_window", {{"panel", "task"}}), (json{{"ok", nullptr}}));
  // The git panel was not opened in this test, and closing it still answers ok, unlike the unknown
  // name above, which is an error.
  EXPECT_EQ(app.answer("close_panel_window", {{"panel", "git"}}), (json{{"ok", nullptr}}));
  EXPECT_TRUE(eventually([&] { return !app.handle().window_exists("task-window"); }));
}

TEST_F(SystemCommands, ThemesSetTheCallingWindowsLookAndBackground) {
  AppHarness app;
  app.start();
  struct Case {
    const char* theme;
    shell::WindowTheme look;
    shell::Rgba background;
  };
  // Theme names are case-sensitive: "Dark" matches no theme and falls back to the system look with
  // a fully transparent background. Parchment shares the light look and differs from light in its
  // background alone.
  const Case cases[] = {
      {"dark", shell::WindowTheme::dark, {15, 23, 42, 255}},
      {"light", shell::WindowTheme::light, {255, 255, 255, 255}},
      {"parchment", shell::WindowTheme::light, {245, 230, 192, 255}},
      {"Dark", shell::WindowTheme::system, {0, 0, 0, 0}},
  };
  // The cases run in order on one window. Each row differs from the row before it in look or
  // background, so a state left over from the previous theme cannot satisfy the next check.
  for (const auto& c : cases) {
    EXPECT_EQ(app.answer("set_theme", {{"theme", c.theme}}), (json{{"ok", nullptr}}));
    // Look and background are read from one snapshot and must both match; polling allows for a
    // change that lands after the command has answered.
    EXPECT_TRUE(eventually([&] {
      auto window = app.shell->window("main");
      return window && window->theme == c.look && window->background == c.background;
    })) << c.theme;
  }
}

TEST_F(SystemCommands, LiveTierDataFolderAndToolListing) {
  AppHarness app;
  app.start();
  // An empty tier is stored as a value of its own: the lookup below gives an optional holding "",
  // not an empty optional.
  EXPECT_EQ(app.answer("set_live_tier", {{"chatId", "c"}, {"tier", ""}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(app.handle().state<commands::live_tier::LiveTierState>().get("c"), std::optional<std::string>(""));
  EXPECT_EQ(app.answer("get_app_data_dir", json::object()), (json{{"ok", data_folder().string()}}));
  EXPECT_EQ(app.answer("list_sideloaded_tools", json::object()), (json{{"ok", json::array()}}));
  EXPECT_EQ(app.answer("delete_sideloaded_tool", {{"name", "../x"}}), (json{{"err", "Invalid tool name: ../x"}}));
  auto stats = app.answer("get_app_cpu_stats", json::object());
  ASSERT_TRUE(stats.contains("ok")) << stats;
  // The number of processes depends on the machine and the moment, so the test sets just a lower
  // bound.
  EXPECT_GE(stats["ok"]["process_count"].get<int>(), 1);
  auto cost = app.answer("get_cost_analytics", {{"days", 0}});
  ASSERT_TRUE(cost.contains("ok")) << cost;
  EXPECT_EQ(cost["ok"]["summary"]["totalCalls"], 0);
}

TEST_F(SystemCommands, SaveAsWritesTheChosenFileOrReportsTheCancel) {
  AppHarness app;
  app.start();
  test_support::TempFolder folder("save-as");
  const auto handle = app.handle();
  using commands::filesystem::SaveAsArgs;
  // Scripts the dialog's answer first, because save_as asks for the path during the call. A chosen
  // value of nullopt plays the user cancelling, and downloaded hands over the fetched bytes
  // directly, so no network is needed.
  auto save = [&](SaveAsArgs args, std::optional<std::filesystem::path> chosen,
                  std::optional<std::string> downloaded = std::nullopt) {
    app.shell->script_save_dialog(chosen);
    return commands::filesystem::save_as(handle, args, downloaded);
  };
  // The folder "deep" does not exist yet, so the first save also has to create the parent folder.
  const auto file = folder.path() / "deep" / "out.txt";
  SaveAsArgs text;
  text.content = std::string(1024, 'a');
  auto saved = save(text, file);
  ASSERT_TRUE(saved) << saved.error().message;
  // The result is compared as text, so key order and spacing count. The doubled braces are fmt's
  // escape for literal ones, and {0} puts the same path in both places.
  EXPECT_EQ(
      *saved,
      fmt::format(
          R"({{"message":"File saved successfully to: {0}","path":"{0}","size":"1024 bytes","status":"success"}})",
          file.string()));
  // One byte past the limit switches the unit: 1024 is still reported in bytes, while 1025 / 1024
  // = 1.0009 is shown as 1.00 KB.
  text.content = std::string(1025, 'a');
  EXPECT_NE(save(text, file)->find(R"("size":"1.00 KB")"), std::string::npos);

  // Several sources at once have a fixed precedence: base64_data wins over content, and downloaded
  // bytes win over both. The second save also replaces the first one's file instead of appending
  // to it.
  SaveAsArgs both;
  both.content = "text";
  both.base64_data = "Ynl0ZXM=";
  ASSERT_TRUE(save(both, file));
  EXPECT_EQ(test_support::read_file(file), "bytes");
  ASSERT_TRUE(save(both, file, std::string("downloaded")));
  EXPECT_EQ(test_support::read_file(file), "downloaded");

  // A line break inside the base64 text makes the save fail, and no file may be left at the chosen
  // path.
  SaveAsArgs broken;
  broken.base64_data = "Ynl0\nZXM=";
  EXPECT_FALSE(save(broken, folder.path() / "never.txt"));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "never.txt"));

  // Cancelling is a normal result with a null path and its own status, not an error.
  EXPECT_EQ(save(text, std::nullopt),
            R"({"message":"User cancelled the save dialog.","path":null,"status":"cancelled"})");
  EXPECT_EQ(commands::filesystem::save_as(handle, SaveAsArgs{}, std::nullopt),
            tl::unexpected(Error("No content provided. Must specify one of: 'content' (text), 'base64_data' "
                                 "(binary), or 'url' (download).")));
  // The proposed name is the last path segment with query and fragment cut off. A URL ending in a
  // slash has no such segment and proposes nothing.
  SaveAsArgs from_url;
  from_url.url = "https://example.com/files/report.pdf?x=1#top";
  EXPECT_EQ(commands::filesystem::proposed_file_name(from_url), "report.pdf");
  from_url.url = "https://example.com/files/";
  EXPECT_EQ(commands::filesystem::proposed_file_name(from_url), std::nullopt);
}

// Without a window the folder dialog cannot be shown: the call fails saying so, whatever it asks.
TEST_F(SystemCommands, TheFolderDialogFailsWithoutAWindow) {
  AppHarness app;
  app.start();
  const json refusal{
      {"err", "No folder dialog: the program runs without a window (--headless). Type the folder's path."}};
  EXPECT_EQ(app.answer("choose_folder", json::object()), refusal);
  EXPECT_EQ(app.answer("choose_folder", {{"title", "Workspace folder"}, {"defaultPath", "/tmp"}}), refusal);
}

TEST_F(SystemCommands, DesktopToolsOpenThroughXdgOpenAndNotify) {
  test_support::TempFolder bin("xdg-bin");
  const auto record = bin.path() / "opened";
  // This script replaces the desktop's opener and appends its first argument to the record file,
  // which shows exactly what was passed on.
  test_support::write_file(bin.path() / "xdg-open",
                           "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + record.string() + "\"\n");
  ::chmod((bin.path() / "xdg-open").c_str(), 0755);
  test_support::write_file(record, "");
  // The temporary folder goes first in PATH, so its xdg-open is found before an installed one; the
  // rest stays so that printf and sh still resolve.
  const std::string path = bin.path().string() + ":" + std::getenv("PATH");
  ScopedEnv path_env("PATH", path.c_str());

  using commands::system::open_with_default_app;
  const std::string workspace = bin.path().string();
  EXPECT_EQ(open_with_default_app(workspace, "   "), tl::unexpected(Error("Target path or URL is required")));
  // The upper-case scheme is not taken for a URL, so the text is treated as a path relative to the
  // workspace and fails the existence check.
  EXPECT_EQ(open_with_default_app(workspace, "HTTPS://x.test"),
            tl::unexpected(Error("Path does not exist: " + workspace + "/HTTPS://x.test")));
  // Surrounding spaces are trimmed and the name is resolved against the workspace. The target is
  // the record file itself, created empty above so that it exists.
  EXPECT_EQ(open_with_default_app(workspace, " opened "), "Opened: " + record.string());
  EXPECT_EQ(open_with_default_app(workspace, "mailto:someone@example.com"), "Opened: mailto:someone@example.com");
  // The two openers may finish in either order, so both orders of the recorded lines are accepted.
  EXPECT_TRUE(eventually([&] {
    return test_support::read_file(record) == record.string() + "\nmailto:someone@example.com\n" ||
           test_support::read_file(record) == "mailto:someone@example.com\n" + record.string() + "\n";
  }));

  AppHarness app;
  app.start();
  auto sent = commands::system::notify(app.handle(), {"Done", "All tests passed"});
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->message, "Notification sent: 'Done'");
  ASSERT_EQ(app.shell->notifications().size(), 1u);
  EXPECT_EQ(app.shell->notifications()[0].body, "All tests passed");
}

TEST_F(SystemCommands, FolderDiagnosticsAndTheWorkingFolder) {
  AppHarness app;
  app.start();
  test_support::TempFolder folder("fs-access");
  test_support::write_file(folder.path() / "file.txt", "x");
  const std::string base = folder.path().string();

  auto on_file = app.answer("check_fs_access", {{"workspacePath", base}, {"path", "file.txt"}});
  // An err answer has no "ok" key; the empty default then fails the checks below with the answer
  // printed, instead of throwing.
  const std::string file_report = on_file.value("ok", "");
  EXPECT_TRUE(file_report.starts_with("Diagnostics for: " + base + "/file.txt\n")) << on_file;
  EXPECT_NE(file_report.find("❌ Read Failed: Not a directory (os error 20)\n"), std::string::npos) << file_report;
  EXPECT_NE(file_report.find("❌ Write Failed: Not a directory (os error 20)\n"), std::string::npos);
  EXPECT_TRUE(file_report.ends_with("ℹ️ Metadata: IsDir: false, ReadOnly: false\n")) << file_report;

  std::filesystem::create_directory(folder.path() / "ro");
  // The entry is written before the folder loses its write permission, and it is the one entry the
  // read check counts. The mode is put back after the call so the folder can be emptied again.
  test_support::write_file(folder.path() / "ro" / "a", "x");
  ::chmod((folder.path() / "ro").c_str(), 0555);
  auto read_only = app.answer("check_fs_access", {{"workspacePath", base}, {"path", "ro"}}).value("ok", "");
  ::chmod((folder.path() / "ro").c_str(), 0755);
  EXPECT_NE(read_only.find("✅ Read OK: Found 1 entries\n"), std::string::npos) << read_only;
  if (::geteuid() != 0) { // root writes anyway
    EXPECT_NE(read_only.find("❌ Write Failed: "), std::string::npos) << read_only;
  }
  // This stands outside the root check because the flag is expected for root too, even where the
  // write itself succeeds.
  EXPECT_TRUE(read_only.ends_with("ℹ️ Metadata: IsDir: true, ReadOnly: true\n")) << read_only;

  auto ok_folder = app.answer("check_fs_access", {{"workspacePath", base}, {"path", "."}}).value("ok", "");
  EXPECT_NE(ok_folder.find("✅ Write OK: Created test file\n✅ Delete OK: Removed test file\n"), std::string::npos);

  // The working folder belongs to the whole process, so it is saved here and restored at the end,
  // before the temporary folder goes away.
  const auto before = std::filesystem::current_path();
  const std::string file = base + "/file.txt";
  // An existing file gets as far as the system call and reports its error, while a missing path
  // has a message of its own.
  EXPECT_EQ(app.answer("set_native_cwd", {{"path", file}}),
            (json{{"err", "Failed to set CWD to " + file + ": Not a directory (os error 20)"}}));
  EXPECT_EQ(app.answer("set_native_cwd", {{"path", base + "/missing"}}),
            (json{{"err", "Error: Path does not exist: " + base + "/missing"}}));
  EXPECT_EQ(app.answer("set_native_cwd", {{"path", base}}), (json{{"ok", "Native process CWD set to: " + base}}));
  EXPECT_EQ(std::filesystem::current_path(), folder.path());
  std::filesystem::current_path(before);
}

} // namespace
} // namespace morvane::app::testing
