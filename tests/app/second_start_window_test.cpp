// A second window start on a data folder in use, with the real programs under the X server CTest starts: it brings
// the running program's window to the front (shown again and given the input focus, as the X server tells) and ends
// with status 0; a headless holder, or a headless second start, keeps to the line that the folder is in use. Programs
// on other folders run beside it, and a holder killed outright leaves its socket file, which does not keep the next
// start out.
#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "app_harness.hpp"
#include "support/build_paths.hpp"
#include "support/headless_program.hpp"
#include "x_windows.hpp"

namespace morvane::app::testing {
namespace {

using test_support::HeadlessProgram;
using namespace std::chrono_literals;

// A window program starts its web view too; on a loaded two-core machine that takes a while.
constexpr auto kWindowStart = std::chrono::milliseconds(120s);

bool has_display() {
  const char* x11 = std::getenv("DISPLAY");
  return x11 && *x11;
}

// The window program (`morvane` without --headless) on the folders in `root`.
std::unique_ptr<HeadlessProgram> window_program(const std::filesystem::path& root,
                                                const HeadlessProgram::Environment& extra = {}) {
  return std::make_unique<HeadlessProgram>(test_support::kMorvaneBinary, root, extra, std::vector<std::string>{});
}

// The window of `program` once it is on screen; 0 when it did not show in time.
XWindows::Window wait_for_window(XWindows& x, const HeadlessProgram& program) {
  XWindows::Window shown = 0;
  (void)eventually([&] { return (shown = x.shown_window(program.pid())) != 0; }, kWindowStart);
  return shown;
}

std::string in_use_line(const HeadlessProgram& holder) {
  return fmt::format("morvane: the data folder {} is in use by another Morvane (process {})\n",
                     holder.data_folder().string(), holder.pid());
}

void kill_outright(HeadlessProgram& program) {
  ASSERT_EQ(::kill(program.pid(), SIGKILL), 0);
  EXPECT_EQ(program.finish(), -1) << "the program had ended before it was killed";
}

class SecondWindowStart : public ::testing::Test {
protected:
  void SetUp() override {
    if (!has_display())
      GTEST_SKIP() << "no display: run under xvfb-run (CTest does)";
    ASSERT_TRUE(x) << "cannot open the display";
  }

  XWindows x;
  TempFolder folders;
  // A path longer than a socket's address can hold: the socket is reached through the folder's descriptor.
  const std::filesystem::path root = folders.path() / std::string(100, 'r');
};

TEST_F(SecondWindowStart, BringsTheRunningWindowToTheFrontAndEnds) {
  auto first = window_program(root);
  const XWindows::Window shown = wait_for_window(x, *first);
  ASSERT_NE(shown, 0u) << "the first window never showed: " << first->errors();
  x.minimise(shown);
  ASSERT_TRUE(eventually([&] { return !x.viewable(shown); }));

  auto second = window_program(root);
  EXPECT_EQ(second->finish(std::chrono::milliseconds(60s)), 0) << second->errors();
  EXPECT_EQ(second->errors(), "");
  EXPECT_TRUE(eventually([&] { return x.viewable(shown) && x.focus() == shown; }))
      << "the first program's window was not brought back with the focus";
  EXPECT_TRUE(first->wait_for_text(
      [](std::string_view line) {
        return line.find("brought the window `main` to the front") != std::string_view::npos;
      },
      std::chrono::milliseconds(30s)));

  // A headless second start does not ask for the window.
  HeadlessProgram headless(test_support::kMorvaneBinary, root, {});
  EXPECT_EQ(headless.finish(std::chrono::milliseconds(30s)), 1);
  EXPECT_EQ(headless.errors(), in_use_line(*first));

  // A program on another folder is no second start.
  auto elsewhere = window_program(folders.path() / "elsewhere");
  EXPECT_NE(wait_for_window(x, *elsewhere), 0u) << elsewhere->errors();
  kill_outright(*elsewhere);
  EXPECT_TRUE(x.viewable(shown));

  // Killed outright, the holder leaves its socket file; the next start takes the folder at once and listens afresh.
  kill_outright(*first);
  struct stat left {};
  ASSERT_EQ(::lstat((first->data_folder() / "morvane.sock").c_str(), &left), 0);
  EXPECT_TRUE(S_ISSOCK(left.st_mode));
  auto next = window_program(root);
  const XWindows::Window next_window = wait_for_window(x, *next);
  EXPECT_NE(next_window, 0u) << next->errors();
  EXPECT_EQ(next->errors().find("is in use"), std::string::npos) << next->errors();
  // Started by a launcher, the second start hands on its startup id, with the time of the user's click in it: the
  // desktop judges by that time whether the window may take the focus.
  x.minimise(next_window);
  const unsigned long clicked = x.server_time();
  auto again = window_program(root, {{"DESKTOP_STARTUP_ID", fmt::format("_TIME{}", clicked)}});
  EXPECT_EQ(again->finish(std::chrono::milliseconds(60s)), 0) << again->errors();
  EXPECT_TRUE(eventually([&] { return x.viewable(next_window) && x.focus() == next_window; }));
  EXPECT_EQ(x.user_time(next_window), static_cast<long>(clicked));
  kill_outright(*next);
}

TEST_F(SecondWindowStart, OnAFolderHeldByAHeadlessProgramSaysTheFolderIsInUse) {
  HeadlessProgram holder(test_support::kMorvaneBinary, root, {});
  ASSERT_TRUE(holder.call("get_connectivity_status", nlohmann::json::object()).contains("ok"));
  auto second = window_program(root);
  EXPECT_EQ(second->finish(std::chrono::milliseconds(60s)), 1);
  EXPECT_EQ(second->errors(), in_use_line(holder));
}

} // namespace
} // namespace morvane::app::testing
