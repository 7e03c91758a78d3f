/*
 * Spawns the helper program with an empty history, waits for it and reads the line each run left
 * in the marker file. The spawned process itself must end with 7, the second run's code, so the
 * restart has to keep the process id.
 */
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/build_paths.hpp"

extern char** environ;

namespace {

TEST(Restart, TheProcessStartsAgainWithItsArgumentsAndWithoutInheritedDescriptors) {
  auto folder = std::filesystem::temp_directory_path() / ("shell-restart-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::string marker = (folder / "runs.txt").string();
  std::filesystem::remove(marker);

  std::string program = morvane::test_support::kRestartChild;
  std::string spaced = "two words";
  std::string flag = "--flag=1";
  char* argv[] = {program.data(), marker.data(), spaced.data(), flag.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);

  std::ifstream in(marker);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  std::string args = marker + "|two words|--flag=1";
  // Only the second run adds a suffix, after looking for the descriptor the first one left open.
  EXPECT_EQ(lines, (std::vector<std::string>{args, args + " fd-closed"}));
  std::filesystem::remove_all(folder);
}

} // namespace
