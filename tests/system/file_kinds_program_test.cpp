// Paths a caller chooses that name no ordinary file, through the headless program: a device that never ends, a FIFO
// that waits for ever for its other end, and a file of NUL bytes that would swell sixfold as text for the model.
// Each is refused at once; nothing is copied, waited on or expanded.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/build_paths.hpp"
#include "support/headless_program.hpp"
#include "support/processes.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using morvane::test_support::HeadlessProgram;
using morvane::test_support::TempFolder;
using nlohmann::json;

constexpr auto kWait = std::chrono::seconds(30);

std::string text_of(const json& answer) {
  if (answer.contains("ok") && answer["ok"].is_string())
    return answer["ok"].get<std::string>();
  return "ERR:" + answer.value("err", answer.dump());
}

TEST(FileKindsProgram, DevicesAndFifosAreRefusedAtOnceByTheInstallAndAccessCommands) {
  TempFolder root{"morvane-file-kinds"};
  const fs::path ws = fs::canonical(root.path()) / "ws";
  fs::create_directories(ws / "fifo-folder");
  fs::create_directories(ws / "zero-folder");
  const std::string fifo = (ws / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((ws / "fifo-folder" / ".velvet_access_test").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", ws / "zero-folder" / ".velvet_access_test");
  HeadlessProgram program(morvane::test_support::kMorvaneBinary, root.path(), {});

  struct Case {
    std::string command;
    json args;
    std::string answer; // the whole answer, or for check_fs_access a line it holds
  };
  const Case cases[] = {
      {"sideload_binary", {{"sourcePath", "/dev/zero"}, {"binaryName", "zero"}}, "ERR:/dev/zero is not a regular file"},
      {"sideload_binary", {{"sourcePath", fifo}, {"binaryName", "pipe"}}, "ERR:" + fifo + " is not a regular file"},
      {"sideload_archive",
       {{"sourcePath", "/dev/zero"}, {"binaryName", "zero"}},
       "ERR:/dev/zero is not a regular file"},
      {"sideload_archive", {{"sourcePath", fifo}, {"binaryName", "pipe"}}, "ERR:" + fifo + " is not a regular file"},
      {"check_fs_access",
       {{"workspacePath", ws.string()}, {"path", "fifo-folder"}},
       "❌ Write Failed: " + (ws / "fifo-folder" / ".velvet_access_test").string() + " is not a regular file\n"},
      {"check_fs_access",
       {{"workspacePath", ws.string()}, {"path", "zero-folder"}},
       "❌ Write Failed: " + (ws / "zero-folder" / ".velvet_access_test").string() + " is not a regular file\n"},
  };
  for (const auto& c : cases) {
    const std::string answer = text_of(program.call(c.command, c.args, kWait));
    if (c.command == "check_fs_access")
      EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
    else
      EXPECT_EQ(answer, c.answer) << c.command << " " << c.args.dump();
  }
  // Nothing was installed from them.
  const fs::path data = program.data_folder();
  EXPECT_FALSE(fs::exists(data / "bin" / "zero"));
  EXPECT_FALSE(fs::exists(data / "bin" / "pipe"));
  for (const char* tool : {"zero", "pipe"})
    EXPECT_TRUE(!fs::exists(data / "tools" / tool) || fs::is_empty(data / "tools" / tool)) << tool;
  EXPECT_TRUE(fs::is_fifo(ws / "fifo-folder" / ".velvet_access_test"));
  EXPECT_EQ(program.finish(), 0);
}

// A file of NUL bytes is binary: the read and tail commands refuse it before its lines are made, instead of
// turning each NUL into a six-byte escape (a gigabyte and more for this file).
TEST(FileKindsProgram, AFileOfNulBytesIsRefusedBeforeItIsExpanded) {
  TempFolder root{"morvane-nul-file"};
  const fs::path ws = fs::canonical(root.path()) / "ws";
  fs::create_directories(ws);
  {
    std::ofstream out(ws / "zeros.bin", std::ios::binary);
    const std::string megabyte(1'000'000, '\0');
    for (int i = 0; i < 99; ++i)
      out.write(megabyte.data(), static_cast<std::streamsize>(megabyte.size()));
  }
  HeadlessProgram program(morvane::test_support::kMorvaneBinary, root.path(), {});
  const std::string refused = "ERR:Error: zeros.bin is a binary file, not text; get_file_metadata tells its size, "
                              "and execute_command with xxd shows its bytes.";
  for (const char* command : {"read_file", "tail_file"}) {
    EXPECT_EQ(
        text_of(program.call(command, {{"workspacePath", ws.string()}, {"args", {{"path", "zeros.bin"}}}}, kWait)),
        refused)
        << command;
  }
  // The file was held once, not expanded.
  EXPECT_LT(morvane::test_support::peak_resident_kib(program.pid()), 512 * 1024);
  EXPECT_EQ(program.finish(), 0);
}

} // namespace
