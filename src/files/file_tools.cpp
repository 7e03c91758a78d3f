// The file tools' arms. Each asks for the run's workspace executor: a folder on this machine runs the local
// operation of this folder; an SSH executor runs the arm's remote variant, which works only through the executor's
// operations and builds the same texts.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "files/desktop_files.hpp"
#include "files/filesystem.hpp"
#include "files/line_code.hpp"
#include "files/tool_rows.hpp"
#include "files/utf8_text.hpp"
#include "http/client.hpp"
#include "tools/file_tool_args.hpp"
#include "tools/tool_results.hpp"
#include "tools/tool_table.hpp"
#include "workspace/executor.hpp"
#include "workspace/remote_text.hpp"

namespace morvane::files {

namespace {

namespace filesystem = commands::filesystem;
namespace tool_executor = commands::tool_executor;
using tool_executor::ToolContext;
using workspace_executor::WorkspaceExecutor;
using workspace_executor::remote::shell_quote;

// A remote variant: the executor, the record, the call's token; the text for the model.
template <class Args>
using RemoteVariant = Result<std::string> (*)(WorkspaceExecutor&, const Args&, const CancellationToken&);
template <class Args> using LocalVariant = Result<std::string> (*)(const std::string&, const Args&);

// A failed choice of executor fails the call, and no variant falls back to the other.
template <class Args, LocalVariant<Args> Local, RemoteVariant<Args> Remote>
Result<nlohmann::json> two_ways(const ToolContext& context, Args args, const CancellationToken& token) {
  auto executor = context.remote_executor(token);
  if (!executor)
    return tl::unexpected(std::move(executor.error()));
  if (*executor)
    return tool_executor::to_result(Remote(**executor, args, token));
  return tool_executor::run_blocking([&] { return tool_executor::to_result(Local(context.workspace_path, args)); });
}

// --- reading whole remote files ------------------------------------------------------------------------------------

// A remote read stops at the executor's output cap or time limit and then ends with a marker text: counting or
// tailing that text would report the marker as the file's end, and writing it back would cut the file.
Error cut_read(std::string_view path, std::string_view consequence) {
  return Error(fmt::format("Error: {} could not be read whole over SSH (a read stops at 200 KB or after 120 "
                           "seconds); {}",
                           path, consequence));
}

constexpr std::string_view kLeftUnchanged = "the file was left unchanged.";

// The whole file, or a failure when the read was cut short.
Result<workspace_executor::FileRead> read_whole(WorkspaceExecutor& executor, std::string_view path,
                                                std::string_view consequence, const CancellationToken& token) {
  auto read = executor.read_file_checked(path, token);
  if (read && read->cut)
    return tl::unexpected(cut_read(path, consequence));
  return read;
}

// The whole file as UTF-8 text, for the arms that write it back: a read that replaced bytes is not the file.
Result<std::string> read_text_to_rewrite(WorkspaceExecutor& executor, std::string_view path,
                                         const CancellationToken& token) {
  auto read = read_whole(executor, path, kLeftUnchanged, token);
  if (!read)
    return tl::unexpected(std::move(read.error()));
  if (read->replaced)
    return fail_text("stream did not contain valid UTF-8");
  return std::move(read->content);
}

// --- listing and reading --------------------------------------------------------------------------------------------

Result<std::string> remote_list_directory(WorkspaceExecutor& executor, const filesystem::ListDirectoryArgs& args,
                                          const CancellationToken& token) {
  auto entries = executor.list_dir(args.path, token);
  if (!entries)
    return tl::unexpected(std::move(entries.error()));
  std::string text = fmt::format("Directory listing for: {}\n\n", args.path);
  for (const auto& entry : *entries)
    text += fmt::format("{} {}\n", entry.is_dir ? "[DIR]" : "[FILE]", entry.name);
  const auto first = text.find_first_not_of(" \t\r\n");
  const auto last = text.find_last_not_of(" \t\r\n");
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

Result<std::string> remote_read_file(WorkspaceExecutor& executor, const filesystem::ReadFileArgs& args,
                                     const CancellationToken& token) {
  // The notes of a cut read are no line of the file: they follow the numbered lines.
  auto read = executor.read_file_checked(args.path, token);
  if (!read)
    return tl::unexpected(std::move(read.error()));
  const std::string& markers = read->markers;
  const auto lines = filesystem::split_read_lines(read->content);
  const std::uint64_t total = lines.size();
  const std::uint64_t first = args.start_line && *args.start_line > 1 ? *args.start_line : 1;
  const std::uint64_t last = args.end_line ? std::min(*args.end_line, total) : total;
  std::string out =
      fmt::format("--- File: {} (Showing lines {} to {} of {} total lines) ---\n", args.path, first, last, total);
  for (std::uint64_t n = first; n <= last; ++n)
    out += fmt::format("{} | {} | {}\n", n, filesystem::persistent_hex_code(lines[n - 1]), lines[n - 1]);
  if (!markers.empty())
    out += markers.substr(markers.find_first_not_of('\n')) + "\n";
  return out;
}

Result<std::string> remote_tail_file(WorkspaceExecutor& executor, const filesystem::TailFileArgs& args,
                                     const CancellationToken& token) {
  auto read = read_whole(executor, args.path, "use execute_command with tail to see its end.", token);
  if (!read)
    return tl::unexpected(std::move(read.error()));
  const auto lines = filesystem::split_read_lines(read->content);
  const std::uint64_t total = lines.size();
  const std::uint64_t wanted = args.lines.value_or(50);
  const std::uint64_t skip = total >= wanted ? total - wanted : 0;
  std::string out = fmt::format("--- File: {} (Showing last {} lines) ---\n", args.path, total - skip);
  for (std::uint64_t n = skip; n < total; ++n)
    out += fmt::format("{} | {}\n", n + 1, lines[n]);
  return out;
}

Result<std::string> remote_count_lines(WorkspaceExecutor& executor, const filesystem::CountLinesArgs& args,
                                       const CancellationToken& token) {
  auto read = read_whole(executor, args.path, "use execute_command with wc -l to count its lines.", token);
  if (!read)
    return tl::unexpected(std::move(read.error()));
  return fmt::format("The file {} has {} lines.", args.path, filesystem::split_read_lines(read->content).size());
}

// An optional "+" then decimal digits only; 0 for anything else (the value the tool shows for unreadable output).
template <class Number> Number decimal_or_zero(std::string_view text, bool allow_sign) {
  bool negative = false;
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  else if (allow_sign && !text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty())
    return 0;
  Number value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return 0;
    const Number digit = c - '0';
    if (value > (std::numeric_limits<Number>::max() - digit) / 10)
      return 0;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

std::string rfc3339_utc(std::int64_t seconds) {
  std::tm parts{};
  const std::time_t time = static_cast<std::time_t>(seconds);
  // Years past 9999 or before year 0 have no RFC 3339 form: the epoch stands for them.
  if (seconds < -62167219200LL || seconds > 253402300799LL || !gmtime_r(&time, &parts))
    return "1970-01-01T00:00:00+00:00";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                     parts.tm_hour, parts.tm_min, parts.tm_sec);
}

Result<std::string> remote_get_file_metadata(WorkspaceExecutor& executor, const filesystem::GetFileMetadataArgs& args,
                                             const CancellationToken& token) {
  const std::string quoted = shell_quote(args.path);
  auto ran = executor.exec(fmt::format("stat -c '%s %Y' {} 2>/dev/null || stat -f '%z %m' {}", quoted, quoted),
                           std::nullopt, {}, token);
  if (!ran)
    return tl::unexpected(std::move(ran.error()));
  if (ran->exit_code != 0)
    return fail("stat failed: {}", ran->stderr);
  std::vector<std::string_view> parts;
  std::string_view rest = ran->stdout;
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \t\r\n\v\f");
    if (start == std::string_view::npos)
      break;
    rest.remove_prefix(start);
    const auto end = std::min(rest.find_first_of(" \t\r\n\v\f"), rest.size());
    parts.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (parts.size() < 2)
    return fail_text("Failed to parse stat output");
  const auto size = decimal_or_zero<std::uint64_t>(parts[0], false);
  const auto modified = decimal_or_zero<std::int64_t>(parts[1], true);
  const std::string size_text = size <= 1'048'576 ? fmt::format("{:.2f} KB", static_cast<double>(size) / 1024.0)
                                                  : fmt::format("{:.2f} MB", static_cast<double>(size) / 1048576.0);
  return fmt::format("Size: {}\nLast Modified: {}", size_text, rfc3339_utc(modified));
}

// --- searching ------------------------------------------------------------------------------------------------------

Result<std::string> remote_search_files(WorkspaceExecutor& executor, const filesystem::SearchFilesArgs& args,
                                        const CancellationToken& token) {
  auto ran = executor.exec(fmt::format("grep -rn --exclude-dir={{.git,node_modules,dist,build,target}} -- {} {} | "
                                       "head -100",
                                       shell_quote(args.query), shell_quote(args.search_path)),
                           std::nullopt, {}, token);
  if (!ran)
    return tl::unexpected(std::move(ran.error()));
  if (ran->stdout.empty())
    return fmt::format("No matches found for \"{}\" in {}", args.query, args.search_path);
  return std::move(ran->stdout);
}

Result<std::string> remote_find_files(WorkspaceExecutor& executor, const std::string& workspace,
                                      const filesystem::FindFilesArgs& args, const CancellationToken& token) {
  auto ran = executor.exec(
      fmt::format("find {} -type f -not -path '*/.git/*' -not -path '*/node_modules/*' -not -path '*/target/*' "
                  "-not -path '*/dist/*' -not -path '*/build/*' 2>/dev/null | head -500",
                  shell_quote(args.search_path)),
      std::nullopt, {}, token);
  if (!ran)
    return tl::unexpected(std::move(ran.error()));
  RE2::Options options;
  options.set_log_errors(false);
  std::vector<std::unique_ptr<RE2>> expressions;
  for (const auto& pattern : args.patterns) {
    auto compiled = std::make_unique<RE2>(filesystem::find_pattern_expression(pattern), options);
    if (compiled->ok())
      expressions.push_back(std::move(compiled));
  }
  std::vector<std::string> found;
  for (std::string_view line : filesystem::split_read_lines(ran->stdout)) {
    if (!workspace.empty() && line.starts_with(workspace))
      line.remove_prefix(workspace.size());
    std::string candidate(line);
    std::replace(candidate.begin(), candidate.end(), '\\', '/');
    for (const auto& expression : expressions)
      if (RE2::FullMatch(candidate, *expression)) {
        found.push_back(std::move(candidate));
        break;
      }
  }
  return fmt::format("{}", fmt::join(found, "\n"));
}

Result<nlohmann::json> find_files_arm(const ToolContext& context, filesystem::FindFilesArgs args,
                                      const CancellationToken& token) {
  auto executor = context.remote_executor(token);
  if (!executor)
    return tl::unexpected(std::move(executor.error()));
  if (*executor)
    return tool_executor::to_result(remote_find_files(**executor, context.workspace_path, args, token));
  return tool_executor::run_blocking(
      [&] { return tool_executor::to_result(filesystem::find_files(context.workspace_path, args)); });
}

// --- writing --------------------------------------------------------------------------------------------------------

Result<std::string> remote_write_file(WorkspaceExecutor& executor, const filesystem::WriteFileArgs& args,
                                      const CancellationToken& token) {
  // The old content only feeds the diff: a file that cannot be read counts as empty.
  auto old_bytes = executor.read_file(args.path, token);
  const std::string old_text = old_bytes ? filesystem::lossy_utf8(*old_bytes) : std::string();
  if (auto written = executor.write_file(args.path, args.content, token); !written)
    return tl::unexpected(std::move(written.error()));
  return filesystem::generate_diff(old_text, args.content, args.path);
}

Result<std::string> remote_append_to_file(WorkspaceExecutor& executor, const filesystem::AppendToFileArgs& args,
                                          const CancellationToken& token) {
  auto exists = executor.exists(args.path, token);
  if (!exists)
    return tl::unexpected(std::move(exists.error()));
  std::string text;
  if (*exists) {
    auto old_text = read_text_to_rewrite(executor, args.path, token);
    if (!old_text)
      return tl::unexpected(std::move(old_text.error()));
    text = std::move(*old_text);
  }
  text += '\n';
  text += args.content;
  if (auto written = executor.write_file(args.path, text, token); !written)
    return tl::unexpected(std::move(written.error()));
  return fmt::format("Successfully appended to {}", args.path);
}

Result<std::string> remote_create_directory(WorkspaceExecutor& executor, const filesystem::CreateDirectoryArgs& args,
                                            const CancellationToken& token) {
  if (auto made = executor.mkdir(args.path, token); !made)
    return tl::unexpected(std::move(made.error()));
  return fmt::format("Successfully created directory {}", args.path);
}

Result<std::string> remote_delete_file(WorkspaceExecutor& executor, const filesystem::DeleteFileArgs& args,
                                       const CancellationToken& token) {
  if (auto removed = executor.remove(args.path, token); !removed)
    return tl::unexpected(std::move(removed.error()));
  return fmt::format("Successfully deleted {}", args.path);
}

Result<std::string> remote_move_file(WorkspaceExecutor& executor, const filesystem::MoveFileArgs& args,
                                     const CancellationToken& token) {
  if (auto moved = executor.rename(args.source_path, args.dest_path, token); !moved)
    return tl::unexpected(std::move(moved.error()));
  return fmt::format("Successfully moved {} to {}", args.source_path, args.dest_path);
}

// --- patching -------------------------------------------------------------------------------------------------------

// Every check runs before the one write, so a refused patch leaves the file as it was.
template <class Args, Result<std::string> (*NewText)(std::string_view, const Args&)>
Result<std::string> remote_patch(WorkspaceExecutor& executor, const Args& args, const CancellationToken& token) {
  auto old_text = read_text_to_rewrite(executor, args.path, token);
  if (!old_text)
    return tl::unexpected(std::move(old_text.error()));
  auto new_text = NewText(*old_text, args);
  if (!new_text)
    return tl::unexpected(std::move(new_text.error()));
  if (auto written = executor.write_file(args.path, *new_text, token); !written)
    return tl::unexpected(std::move(written.error()));
  return filesystem::generate_diff(*old_text, *new_text, args.path);
}

Result<std::string> line_patched(std::string_view text, const filesystem::PatchFileByLineArgs& args) {
  return filesystem::line_patched_text(text, args);
}

// --- save_as --------------------------------------------------------------------------------------------------------

std::string megabytes(std::uint64_t bytes) {
  return fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576.0);
}

// The whole body of `url`, reporting progress as "cmd-output" lines of the call at most every 200 ms.
Result<std::string> download(const shell::AppHandle& app, const std::string& call_id, const std::string& url,
                             const CancellationToken& token) {
  auto report = [&](std::string text) {
    app.emit("cmd-output", nlohmann::json{{"call_id", call_id}, {"text", std::move(text)}});
  };
  // The shared client speaks http and https only; any other scheme fails here, before anything is read.
  const bool web = url.starts_with("http://") || url.starts_with("https://");
  if (!web)
    return tl::unexpected(tool_executor::download_failed(url, "only http and https URLs can be downloaded"));
  http::Stream stream = http::shared_client()->stream(http::Request{.url = url}, token);
  std::optional<std::uint64_t> total;
  auto first = stream.receive();
  if (auto* end = std::get_if<http::End>(&first))
    return tl::unexpected(tool_executor::download_failed(url, end->failure ? end->failure->message : "no response"));
  const auto& head = std::get<http::Head>(first);
  // A compressed body arrives decoded, so its announced length is not the length received.
  if (!http::find_header(head.headers, "content-encoding"))
    if (auto length = http::find_header(head.headers, "content-length"))
      if (const auto value = decimal_or_zero<std::uint64_t>(*length, false); value > 0 || *length == "0")
        total = value;
  report(fmt::format("\xE2\xAC\x87 Downloading from {} ({})\n", url,
                     tool_executor::size_or_unknown(tool_executor::download_size_text(total))));

  using Clock = std::chrono::steady_clock;
  std::string body;
  auto reported_at = Clock::now();
  std::uint64_t reported_bytes = 0;
  for (;;) {
    auto event = stream.receive();
    if (auto* chunk = std::get_if<http::BodyChunk>(&event)) {
      body += chunk->bytes;
      const auto now = Clock::now();
      const double seconds = std::chrono::duration<double>(now - reported_at).count();
      if (seconds < 0.2)
        continue;
      const double speed = static_cast<double>(body.size() - reported_bytes) / std::max(seconds, 0.001) / 1048576.0;
      if (total && *total > 0)
        report(fmt::format("\xE2\xAC\x87 {:.0f}% \xE2\x80\x94 {} / {} MB \xE2\x80\x94 {:.1f} MB/s\n",
                           static_cast<double>(body.size()) / static_cast<double>(*total) * 100.0,
                           megabytes(body.size()), megabytes(*total), speed));
      else
        report(fmt::format("\xE2\xAC\x87 {} MB \xE2\x80\x94 {:.1f} MB/s\n", megabytes(body.size()), speed));
      reported_at = now;
      reported_bytes = body.size();
    } else if (auto* end = std::get_if<http::End>(&event)) {
      if (end->failure)
        return fail("Failed to read download chunk: {}", end->failure->message);
      break;
    }
  }
  report(fmt::format("\xE2\x9C\x85 Download complete: {} MB\n", megabytes(body.size())));
  return body;
}

Result<nlohmann::json> save_as_arm(const ToolContext& context, const nlohmann::json& raw,
                                   const CancellationToken& token) {
  std::string call_id = "unknown";
  if (raw.is_object())
    if (auto id = raw.find("call_id"); id != raw.end() && id->is_string())
      call_id = id->get<std::string>();
  auto args = tool_executor::deserialize_args<filesystem::SaveAsArgs>(raw, "save_as");
  if (!args)
    return tl::unexpected(std::move(args.error()));
  std::optional<std::string> downloaded;
  if (args->url) {
    auto body = download(context.app, call_id, *args->url, token);
    if (!body)
      return tl::unexpected(std::move(body.error()));
    downloaded = std::move(*body);
  }
  return tool_executor::run_blocking(
      [&] { return tool_executor::to_result(filesystem::save_as(context.app, *args, downloaded)); });
}

} // namespace

void add_file_tools(tool_executor::ToolTable& table) {
  using tool_executor::raw_tool;
  using tool_executor::tool;
  namespace fs = filesystem;
  table.add(tool<fs::ListDirectoryArgs, &two_ways<fs::ListDirectoryArgs, &fs::list_directory, &remote_list_directory>>(
      "list_directory"));
  table.add(tool<fs::ReadFileArgs, &two_ways<fs::ReadFileArgs, &fs::read_file, &remote_read_file>>("read_file"));
  table.add(tool<fs::TailFileArgs, &two_ways<fs::TailFileArgs, &fs::tail_file, &remote_tail_file>>("tail_file"));
  table.add(
      tool<fs::CountLinesArgs, &two_ways<fs::CountLinesArgs, &fs::count_lines, &remote_count_lines>>("count_lines"));
  table.add(
      tool<fs::GetFileMetadataArgs,
           &two_ways<fs::GetFileMetadataArgs, &fs::get_file_metadata, &remote_get_file_metadata>>("get_file_metadata"));
  table.add(tool<fs::SearchFilesArgs, &two_ways<fs::SearchFilesArgs, &fs::search_files, &remote_search_files>>(
      "search_files"));
  table.add(tool<fs::FindFilesArgs, &find_files_arm>("find_files"));
  table.add(tool<fs::WriteFileArgs, &two_ways<fs::WriteFileArgs, &fs::write_file, &remote_write_file>>(
      "write_file", tool_executor::ToolTraits{.milestone = tool_executor::writes_a_file}));
  table.add(tool<fs::AppendToFileArgs, &two_ways<fs::AppendToFileArgs, &fs::append_to_file, &remote_append_to_file>>(
      "append_to_file"));
  table.add(
      tool<fs::CreateDirectoryArgs,
           &two_ways<fs::CreateDirectoryArgs, &fs::create_directory, &remote_create_directory>>("create_directory"));
  table.add(
      tool<fs::DeleteFileArgs, &two_ways<fs::DeleteFileArgs, &fs::delete_file, &remote_delete_file>>("delete_file"));
  table.add(tool<fs::MoveFileArgs, &two_ways<fs::MoveFileArgs, &fs::move_file, &remote_move_file>>("move_file"));
  table.add(tool<fs::PatchFileArgs,
                 &two_ways<fs::PatchFileArgs, &fs::patch_file, &remote_patch<fs::PatchFileArgs, &fs::patched_text>>>(
      "patch_file"));
  table.add(tool<fs::PatchFileByLineArgs, &two_ways<fs::PatchFileByLineArgs, &fs::patch_file_by_line,
                                                    &remote_patch<fs::PatchFileByLineArgs, &line_patched>>>(
      "patch_file_by_line"));
  table.add(
      tool<fs::BulkPatchArgs, &two_ways<fs::BulkPatchArgs, &fs::bulk_patch_file,
                                        &remote_patch<fs::BulkPatchArgs, &fs::bulk_patched_text>>>("bulk_patch_file"));
  table.add(raw_tool<&save_as_arm>("save_as", tool_executor::ToolTraits{.needs_call_id = true}));
}

} // namespace morvane::files
