#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "http/client.hpp"
#include "mcp/admin.hpp"
#include "providers/endpoints.hpp"
#include "system/http_request.hpp"
#include "workspace/child_process.hpp"

namespace morvane::commands::mcp_client {

namespace {

constexpr std::chrono::seconds kOllamaTimeout{5};
constexpr std::chrono::seconds kVersionProbeLimit{10};

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kRuntimes{{
    {"npx", "npx (Node.js / npm)"},
    {"node", "node (Node.js)"},
    {"uvx", "uvx (uv / Python)"},
    {"uv", "uv (Python)"},
    {"python3", "python3 (Python 3)"},
    {"python", "python (Python)"},
    {"docker", "docker (Containers)"},
    {"deno", "deno (Deno)"},
    {"bun", "bun (Bun)"},
    {"cargo", "cargo (Rust)"},
}};

std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// The program `name` along `path`, as the shell would find it: the first regular, executable file.
std::optional<std::string> find_program(std::string_view name, const std::string& path) {
  std::string_view rest = path;
  while (true) {
    auto colon = rest.find(':');
    auto folder = rest.substr(0, colon);
    std::string candidate = fmt::format("{}/{}", folder.empty() ? "." : folder, name);
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos)
      return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Starts the program with "--version" and waits for its end, at most the probe limit (then it is ended). True
// when it started.
bool starts(const std::string& program, const std::string& path) {
  workspace_executor::ProcessSpec spec{{program, "--version"}, std::nullopt, {{"PATH", path}}, true};
  auto child = workspace_executor::ChildProcess::start(spec);
  if (!child)
    return false;
  CancellationToken limit;
  auto timer = Runtime::global().run_after(kVersionProbeLimit, [limit] { limit.cancel(); });
  try {
    // Only its start counts: what it wrote and how it ended do not.
    (void)child->read_to_end([](workspace_executor::Stream, std::string_view) {}, limit);
    (void)child->wait(limit);
  } catch (const Cancelled&) {
    // The destructor ends the probe's process group.
  }
  timer.cancel();
  return true;
}

} // namespace

Result<std::uint64_t> get_local_context_length(http::Client& client, std::string_view base_url,
                                               const std::string& model) {
  auto answer = MORVANE_TRY(client.send(http::Request{"POST",
                                                      fmt::format("{}/api/show", base_url),
                                                      {{"Content-Type", "application/json"}},
                                                      nlohmann::json{{"name", model}}.dump(),
                                                      kOllamaTimeout}));
  if (answer.status < 200 || answer.status > 299)
    return fail("Ollama /api/show error: {} {}", answer.status, commands::system::reason_phrase(answer.status));
  auto shown = nlohmann::json::parse(answer.body, nullptr, false);
  if (!shown.is_object())
    return fail("error decoding response body");
  if (auto info = shown.find("model_info"); info != shown.end() && info->is_object()) {
    // nlohmann's object keeps its keys in ascending byte order.
    for (const auto& [key, value] : info->items())
      if (key.size() >= 14 && std::string_view(key).ends_with("context_length"))
        if (auto length = non_negative_integer(value))
          return *length;
  }
  if (auto details = shown.find("details"); details != shown.end() && details->is_object())
    if (auto length = details->find("context_length"); length != details->end())
      if (auto value = non_negative_integer(*length))
        return *value;
  return fail("context_length not found");
}

std::vector<LocalModelInfo> get_local_models() {
  const std::string base = providers::ollama_origin();
  std::vector<LocalModelInfo> models;
  // A client of its own: nothing of the application's shared connections or settings reaches the local server.
  http::Client client;
  auto tags = client.send(http::Request{"GET", fmt::format("{}/api/tags", base), {}, {}, kOllamaTimeout});
  if (!tags || tags->status < 200 || tags->status > 299)
    return models;
  auto listed = nlohmann::json::parse(tags->body, nullptr, false);
  if (!listed.is_object() || !listed.contains("models") || !listed["models"].is_array())
    return models;
  for (const auto& model : listed["models"])
    if (!model.is_object() || !model.contains("name") || !model["name"].is_string())
      return models;
  for (const auto& model : listed["models"]) {
    const std::string name = model["name"].get<std::string>();
    if (name.find("embed") != std::string::npos)
      continue;
    auto length = get_local_context_length(client, base, name);
    models.push_back(LocalModelInfo{name, length ? std::optional<std::uint64_t>(*length) : std::nullopt});
  }
  return models;
}

std::vector<AvailableCommand> detect_available_commands(const std::string& path) {
  // The probes run at once: one after the other, ten slow starts (npx loads all of npm) on a busy machine outlast
  // the interface's wait for the answer, which then lists no runtime at all.
  std::array<bool, kRuntimes.size()> started{};
  std::vector<TaskHandle> probes;
  for (std::size_t i = 0; i < kRuntimes.size(); ++i) {
    auto program = find_program(kRuntimes[i].first, path);
    if (program)
      probes.push_back(Runtime::global().spawn(
          [&started, i, program = *program, &path](const CancellationToken&) { started[i] = starts(program, path); }));
  }
  for (const auto& probe : probes)
    probe.wait();
  std::vector<AvailableCommand> available;
  for (std::size_t i = 0; i < kRuntimes.size(); ++i)
    if (started[i])
      available.push_back(AvailableCommand{std::string(kRuntimes[i].first), std::string(kRuntimes[i].second)});
  return available;
}

} // namespace morvane::commands::mcp_client
