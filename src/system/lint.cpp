/*
 * Builds a command line for ESLint or Clippy, runs it through the workspace's executor and turns
 * the printed JSON into counted findings. `lint` picks the linter from the arguments or by probing
 * for project files, then hands the two captured streams to `make_result`, which parses standard
 * output with the parser of that linter. The parsers read the JSON through small lookup helpers
 * that answer a fallback instead of throwing, so a missing or oddly typed member costs one detail
 * and not the whole result.
 */
#include "system/lint.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "system/command_safety.hpp"
#include "system/dev_program.hpp"
#include "workspace/executor.hpp"

namespace morvane::commands::system {

namespace {

// Cuts the text shown to the caller, not the findings: the parsers get the uncut standard output.
constexpr std::size_t kLintOutputLimit = 20'000;

// A non-negative JSON integer kept in 32 bits, else nothing.
std::optional<std::uint32_t> position(const nlohmann::json& value) {
  // The second test admits values stored as signed integers. Fractions, negatives, null and an
  // absent member give nothing.
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0))
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  return std::nullopt;
}

// Answers `otherwise` for a missing key, a value that is no string, and an `object` that is no
// JSON object.
std::string string_or(const nlohmann::json& object, const char* key, std::string otherwise) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string())
      return it->get<std::string>();
  }
  return otherwise;
}

// A JSON null with static lifetime, so `member` can return a reference to it. Looking a key up in
// it yields it again, which lets lookups be chained without checks between them.
const nlohmann::json kAbsent;

// The reference points into `object`, so the parsed document must outlive it.
const nlohmann::json& member(const nlohmann::json& object, const char* key) {
  if (!object.is_object())
    return kAbsent;
  auto it = object.find(key);
  return it == object.end() ? kAbsent : *it;
}

LintResult make_result(std::string linter, std::string_view out, std::string_view err) {
  // Parsing comes first because the next statement moves `linter` away.
  ParsedLint parsed = linter == "eslint" ? parse_eslint_output(out) : parse_clippy_output(out);
  return LintResult{std::move(linter), parsed.error_count, parsed.warning_count, std::move(parsed.issues),
                    truncate_output(fmt::format("{}\n{}", out, err), kLintOutputLimit)};
}

} // namespace

ParsedLint parse_eslint_output(std::string_view text) {
  ParsedLint parsed;
  // With exceptions turned off, malformed text becomes a discarded value, which is no array and so
  // gives the empty result.
  const auto reports = nlohmann::json::parse(text, nullptr, false);
  if (!reports.is_array())
    return parsed;
  for (const auto& report : reports) {
    const std::string file = string_or(report, "filePath", "unknown");
    const auto& messages = member(report, "messages");
    if (!messages.is_array())
      continue;
    for (const auto& message : messages) {
      const auto& severity = member(message, "severity");
      // ESLint writes 2 for an error; any other severity, or none, is counted as a warning.
      const bool error = severity.is_number_integer() && severity.get<std::int64_t>() == 2;
      ++(error ? parsed.error_count : parsed.warning_count);
      // ESLint gives a null rule for messages that come from no rule, such as a syntax error; the
      // issue then carries no rule.
      const auto& rule = member(message, "ruleId");
      parsed.issues.push_back(LintIssue{error ? "error" : "warning", file, position(member(message, "line")),
                                        position(member(message, "column")), string_or(message, "message", ""),
                                        rule.is_string() ? std::optional(rule.get<std::string>()) : std::nullopt});
    }
  }
  return parsed;
}

ParsedLint parse_clippy_output(std::string_view text) {
  ParsedLint parsed;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line may lack its newline. For "a\nb" the second round sets `end` to 3 and `start`
    // to 4, which ends the loop.
    if (end == std::string_view::npos)
      end = text.size();
    // Each line is parsed by itself, so a line that is not JSON is skipped without losing its
    // neighbours.
    const auto line = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
    start = end + 1;
    const auto& diagnostic = member(line, "message");
    if (!diagnostic.is_object())
      continue;
    std::string severity = string_or(diagnostic, "level", "warning");
    // Counted before `severity` is moved into the issue. Levels such as "note" count as warnings,
    // while the issue keeps the level as written.
    ++(severity == "error" ? parsed.error_count : parsed.warning_count);
    const auto& spans = member(diagnostic, "spans");
    // The first span stands for the whole diagnostic. One without spans, such as a closing
    // summary, gets the file "unknown" and no line.
    const nlohmann::json& first = spans.is_array() && !spans.empty() ? spans.front() : kAbsent;
    parsed.issues.push_back(LintIssue{std::move(severity), string_or(first, "file_name", "unknown"),
                                      position(member(first, "line_start")), std::nullopt,
                                      string_or(diagnostic, "message", ""), std::nullopt});
  }
  return parsed;
}

Result<LintResult> lint(const LintArgs& args, workspace_executor::WorkspaceExecutor& executor,
                        const CancellationToken& token) {
  std::string linter;
  // A named linter skips the probes of the project's files.
  if (args.linter) {
    if (*args.linter != "eslint" && *args.linter != "clippy")
      return fail("Unknown linter: '{}'. Supported: eslint, clippy", *args.linter);
    linter = *args.linter;
  } else if (MORVANE_TRY(executor.exists(in_folder(args.cwd, NATIVE_PROJECT_DIR), token)) &&
             MORVANE_TRY(
                 executor.exists(in_folder(args.cwd, std::string(NATIVE_PROJECT_DIR) + "/Cargo.toml"), token))) {
    // This probe comes before the one for package.json, so a project that has both gets Clippy.
    linter = "clippy";
  } else if (MORVANE_TRY(executor.exists(in_folder(args.cwd, "package.json"), token))) {
    linter = "eslint";
  } else {
    return fail_text("Could not auto-detect linter. Please specify 'linter' ('eslint' or 'clippy').");
  }

  // npx never fetches: a project without its linter fails instead of running code downloaded for the call.
  std::vector<std::string> argv = linter == "eslint"
                                      ? std::vector<std::string>{"npx", "--no-install", "eslint", "--format", "json"}
                                      : std::vector<std::string>{"cargo", "clippy", "--message-format", "json"};
  for (const std::string& file : args.files.value_or(std::vector<std::string>{})) {
    if (file.starts_with("-"))
      return fail("File argument '{}' begins with '-' and would be read as an option; write it as ./{}", file, file);
    argv.push_back(file);
  }
  // The failure text names the program that was started, "npx" or "cargo", which differs from the
  // linter's name.
  const std::string program = argv.front();
  const auto run = MORVANE_TRY(run_dev_program(
      executor, argv, args.cwd.value_or(""),
      [&](const std::string& error) {
        return fmt::format("Failed to run {}: {}. Is {} installed?", linter, error, program);
      },
      token));
  // The exit status is not consulted, since linters also end with a failure status when they have
  // findings.
  return make_result(linter, run.stdout, run.stderr);
}

} // namespace morvane::commands::system
