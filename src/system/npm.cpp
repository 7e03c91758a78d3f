#include "system/npm.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "system/command_safety.hpp"
#include "system/dev_program.hpp"
#include "system/trim.hpp"
#include "workspace/child_process.hpp"
#include "workspace/executor.hpp"
#include "workspace/remote_executor.hpp"

namespace morvane::commands::system {

namespace {

constexpr std::size_t kInstallOutputLimit = 10'000;

std::string install_message(const NpmInstallArgs& args) {
  if (args.packages && !args.packages->empty())
    return fmt::format("Installed {} package(s): {}", args.packages->size(), fmt::join(*args.packages, ", "));
  return "Installed all packages from package.json";
}

// npm reads a specification beginning with "-" as one of its own options, whatever the quoting.
Result<void> check_specifications(const NpmInstallArgs& args) {
  for (const std::string& spec : args.packages.value_or(std::vector<std::string>{}))
    if (spec.starts_with("-"))
      return fail("Package specification '{}' begins with '-' and would be read as an npm option", spec);
  return {};
}

} // namespace

Result<std::vector<NpmPackage>> parse_npm_list(std::string_view json_text) {
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(json_text);
  } catch (const nlohmann::json::parse_error& error) {
    return fail("Failed to parse npm list output: {}", error.what());
  }
  std::vector<NpmPackage> packages;
  if (!parsed.is_object())
    return packages;
  auto dependencies = parsed.find("dependencies");
  if (dependencies == parsed.end() || !dependencies->is_object())
    return packages;
  // nlohmann's object is a std::map: its members come in ascending key order.
  for (const auto& [name, info] : dependencies->items()) {
    NpmPackage package{name, "unknown", false};
    if (info.is_object()) {
      if (auto version = info.find("version"); version != info.end() && version->is_string())
        package.version = version->get<std::string>();
      if (auto dev = info.find("dev"); dev != info.end() && dev->is_boolean())
        package.dev = dev->get<bool>();
    } else if (info.is_string()) {
      package.version = info.get<std::string>();
    }
    packages.push_back(std::move(package));
  }
  return packages;
}

Result<nlohmann::json> npm_install(const NpmInstallArgs& args, std::string_view workspace,
                                   const CancellationToken& token) {
  if (auto checked = check_specifications(args); !checked)
    return tl::unexpected(checked.error());
  std::vector<std::string> argv{"npm", "install"};
  if (args.dev.value_or(false))
    argv.emplace_back("--save-dev");
  for (const std::string& spec : args.packages.value_or(std::vector<std::string>{}))
    argv.push_back(spec);
  auto run = run_dev_program(
      argv, local_folder(workspace, args.cwd),
      [](const std::string& error) { return fmt::format("Failed to run npm install: {}. Is npm installed?", error); },
      token);
  if (!run)
    return tl::unexpected(run.error());
  if (workspace_executor::exit_code_of(run->wait_status) != 0)
    return fail("npm install failed: {}", trim_space(trim_space(run->err).empty() ? run->out : run->err));
  return nlohmann::json{{"success", true},
                        {"message", install_message(args)},
                        {"output", truncate_output(fmt::format("{}\n{}", run->out, run->err), kInstallOutputLimit)}};
}

Result<nlohmann::json> npm_install_remote(const NpmInstallArgs& args, workspace_executor::WorkspaceExecutor& executor,
                                          const CancellationToken& token) {
  if (auto checked = check_specifications(args); !checked)
    return tl::unexpected(checked.error());
  std::string command = "npm install";
  if (args.dev.value_or(false))
    command += " --save-dev";
  for (const std::string& spec : args.packages.value_or(std::vector<std::string>{}))
    command += " " + workspace_executor::RemoteExecutor::shell_quote(spec);
  auto result = executor.exec(command, args.cwd.value_or("."), {}, token);
  if (!result)
    return tl::unexpected(result.error());
  if (result->exit_code != 0)
    return fail("npm install failed: {}", result->stderr);
  return nlohmann::json{{"success", true}, {"message", install_message(args)}};
}

Result<std::vector<NpmPackage>> npm_list(const std::string& folder, std::string_view workspace,
                                         const CancellationToken& token) {
  auto run = run_dev_program(
      {"npm", "list", "--json", "--depth=0"}, local_folder(workspace, folder),
      [](const std::string& error) {
        return fmt::format("Failed to run npm list: Failed to spawn npm: {}. Is npm installed?", error);
      },
      token);
  if (!run)
    return tl::unexpected(run.error());
  if (const int status = run->wait_status;
      workspace_executor::exit_code_of(status) != 0 && run->out.find('{') == std::string::npos) {
    std::string failure(trim_space(run->err));
    if (failure.empty())
      failure = trim_space(run->out);
    if (failure.empty())
      failure = fmt::format("npm list --json --depth=0 exited with status {}",
                            workspace_executor::describe_wait_status(status));
    return fail("Failed to run npm list: {}", failure);
  }
  // npm reports problems (extraneous or missing packages) with a failed status and its warnings on standard
  // error, and still prints the JSON listing on standard output: that listing is the answer.
  auto packages = parse_npm_list(run->out);
  if (packages)
    std::stable_sort(packages->begin(), packages->end(),
                     [](const NpmPackage& a, const NpmPackage& b) { return !a.dev && b.dev; });
  return packages;
}

Result<std::vector<NpmPackage>> npm_list_remote(const std::string& folder,
                                                workspace_executor::WorkspaceExecutor& executor,
                                                const CancellationToken& token) {
  auto result = executor.exec("npm list --json --depth=0", folder, {}, token);
  if (!result)
    return tl::unexpected(result.error());
  if (result->exit_code != 0 && result->stdout.find('{') == std::string::npos)
    return fail("npm list failed: {}", result->stderr);
  return parse_npm_list(result->stdout);
}

} // namespace morvane::commands::system
