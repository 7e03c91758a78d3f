#pragma once

// A scripted model that uses the built-in tools: agent runs of the `morvane --headless` program against the provider
// stand-in, in which the model calls the tools it is given, one per turn and in order, and then answers with a text.
// What a call answered is the tool result exactly as the model read it in its next request, so a test sees what the
// model sees, through the whole road a real run takes (the loop, the tool executor, the renderings).

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/headless_program.hpp"
#include "support/provider_standin.hpp"

namespace morvane::test_support {

// One tool call of the model: the tool's name and its arguments.
struct ToolCall {
  std::string tool;
  nlohmann::json args;
};

class ToolUser {
public:
  // The program keeps its data under `root`.
  explicit ToolUser(const std::filesystem::path& root);
  ~ToolUser();
  ToolUser(const ToolUser&) = delete;
  ToolUser& operator=(const ToolUser&) = delete;

  // One run with `workspace` as its workspace folder, in a chat of its own (whose record gets `chat` over its id,
  // title and time): the text each call's result reached the model as, in the order of `calls`; a text starting
  // "(no result" when a result did not come back, and a test failure when the run did not complete.
  std::vector<std::string> run(const std::filesystem::path& workspace, const std::vector<ToolCall>& calls,
                               const nlohmann::json& chat = nlohmann::json::object());
  // The same for one call.
  std::string call(const std::filesystem::path& workspace, const std::string& tool, const nlohmann::json& args);

  // The program, for the commands the interface sends (the panel's side of the same operations).
  HeadlessProgram& program() { return *program_; }

private:
  testing::ProviderStandIn standin_;
  std::unique_ptr<HeadlessProgram> program_;
  int runs_ = 0;
};

} // namespace morvane::test_support
