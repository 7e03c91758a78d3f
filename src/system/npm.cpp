/*
 * Runs npm through the workspace's executor and shapes its output for the tools. An install checks
 * the package specifications before it builds the command, and its exit status decides between
 * success and failure. A listing is judged by its output instead: `npm_list` looks for JSON even
 * after a failed status, lets `parse_npm_list` read it, and then moves development packages behind
 * the others.
 */
#include "system/npm.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "system/command_safety.hpp"
#include "system/dev_program.hpp"
#include "workspace/workspace_programs.hpp"

namespace morvane::commands::system {

namespace {

// Applies to the output of a successful install; a failure text is not cut.
constexpr std::size_t kInstallOutputLimit = 10'000;

std::string install_message(const NpmInstallArgs& args) {
  // An empty list counts like an absent one, as npm then installs from package.json. Two packages
  // give "Installed 2 package(s): react, vite".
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
    // The throwing form is used here so that the parser's own explanation reaches the failure
    // text. Valid JSON of another shape is no failure and gives an empty list below.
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
    // These defaults stay when npm omits a member or gives it another type; a dependency that is
    // not installed, for example, may have no version.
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

Result<NpmInstallResult> npm_install(const NpmInstallArgs& args, workspace_executor::WorkspacePrograms& executor,
                                     const CancellationToken& token) {
  // Must precede the run, so that a bad specification stops the install before npm starts.
  MORVANE_TRY(check_specifications(args));
  std::vector<std::string> argv{"npm", "install"};
  if (args.dev.value_or(false))
    argv.emplace_back("--save-dev");
  for (const std::string& spec : args.packages.value_or(std::vector<std::string>{}))
    argv.push_back(spec);
  const auto run = MORVANE_TRY(run_dev_program(
      executor, argv, args.cwd.value_or(""),
      [](const std::string& error) { return fmt::format("Failed to run npm install: {}. Is npm installed?", error); },
      token));
  // Standard error explains the failure; if it is blank, standard output is used in its place.
  if (run.exit_code != 0)
    return fail("npm install failed: {}",
                trim_ascii_space(trim_ascii_space(run.stderr).empty() ? run.stdout : run.stderr));
  return NpmInstallResult{.message = install_message(args),
                          .output =
                              truncate_output(fmt::format("{}\n{}", run.stdout, run.stderr), kInstallOutputLimit)};
}

Result<std::vector<NpmPackage>> npm_list(const std::string& folder, workspace_executor::WorkspacePrograms& executor,
                                         const CancellationToken& token) {
  const auto run = MORVANE_TRY(run_dev_program(
      executor, {"npm", "list", "--json", "--depth=0"}, folder,
      [](const std::string& error) {
        return fmt::format("Failed to run npm list: Failed to spawn npm: {}. Is npm installed?", error);
      },
      token));
  // A failed status alone is not enough to give up. Without a "{" there can be no listing, so the
  // failure text is taken from standard error, then standard output, then the exit status.
  if (run.exit_code != 0 && run.stdout.find('{') == std::string::npos) {
    std::string failure(trim_ascii_space(run.stderr));
    if (failure.empty())
      failure = trim_ascii_space(run.stdout);
    if (failure.empty())
      failure = fmt::format("npm list --json --depth=0 exited with status {}", run.ending);
    return fail("Failed to run npm list: {}", failure);
  }
  // npm reports problems (extraneous or missing packages) with a failed status and its warnings on standard
  // error, and still prints the JSON listing on standard output: that listing is the answer.
  auto packages = parse_npm_list(run.stdout);
  // The parser delivers the packages by name, and a stable sort on `dev` alone keeps that order
  // within both groups: a (dev), b, c (dev), d becomes b, d, a, c.
  if (packages)
    std::stable_sort(packages->begin(), packages->end(),
                     [](const NpmPackage& a, const NpmPackage& b) { return !a.dev && b.dev; });
  return packages;
}

} // namespace morvane::commands::system
