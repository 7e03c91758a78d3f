// The rows of the file and web tools. The file tools run their bodies (file_tools.cpp) on the call's workspace
// executor; the web tools run theirs from this machine, whatever the workspace. Every tool answers the text the model
// reads, but the weather, a record, and the icon search, the JSON object the search builds.

#include "files/tool_rows.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "files/desktop_files.hpp"
#include "files/docs.hpp"
#include "files/file_tool_args.hpp"
#include "files/filesystem.hpp"
#include "files/weather.hpp"
#include "files/web_tool_args.hpp"
#include "files/youtube.hpp"
#include "http/client.hpp"
#include "shell/app_handle.hpp"
#include "tools/command_output.hpp"
#include "tools/tool_results.hpp"
#include "tools/tool_table.hpp"

namespace morvane::files {

namespace {

using namespace commands::tool_executor;
namespace filesystem = commands::filesystem;
using AppData = user_settings::AppData;

AppData data_of(const ToolContext& context) {
  return AppData{context.app.data_folder()};
}

Result<std::string> fetch_url_arm(const ToolContext&, tools::FetchUrlArgs args, const CancellationToken& token) {
  return commands::system::fetch_url(args.url, token);
}

Result<std::string> fetch_url_as_markdown_arm(const ToolContext& context, FetchUrlAsMarkdownArgs args,
                                              const CancellationToken& token) {
  return commands::docs::fetch_url_as_markdown(data_of(context), args.url, token);
}

Result<std::string> search_rust_crate_docs_arm(const ToolContext& context, SearchRustCrateDocsArgs args,
                                               const CancellationToken& token) {
  return commands::docs::search_rust_crate_docs(data_of(context), args.query, token);
}

Result<nlohmann::json> search_lucide_icon_v1_arm(const ToolContext&, SearchLucideIconArgs args,
                                                 const CancellationToken& token) {
  return commands::docs::search_lucide_icon_v1(args.query, token);
}

Result<std::string> search_youtube_arm(const ToolContext& context, SearchYoutubeArgs args,
                                       const CancellationToken& token) {
  // Stands in for calls whose context carries no state. Being static, it outlives the reference
  // bound to it on the next line.
  static const ToolState kNoState;
  const ToolState& state = context.tool_state ? *context.tool_state : kNoState;
  return commands::youtube::search_youtube(args.query, args.n, args.call_id, state, token);
}

Result<commands::weather::WeatherData> get_weather_arm(const ToolContext& context, GetWeatherArgs args,
                                                       const CancellationToken& token) {
  return commands::weather::get_weather(data_of(context), args.location, token);
}

// --- save_as --------------------------------------------------------------------------------------------------------

std::string megabytes(std::uint64_t bytes) {
  // One MB is 1048576 bytes here, shown to one decimal: 1572864 bytes give "1.5".
  return fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576.0);
}

// The whole body of `url`, reporting progress as "cmd-output" lines of the call at most every 200 ms.
Result<std::string> download(const shell::AppHandle& app, const std::string& call_id, const std::string& url,
                             const CancellationToken& token) {
  auto report = [&](std::string text) { emit_command_output(app, call_id, std::move(text)); };
  // The shared client speaks http and https only; any other scheme fails here, before anything is read.
  const bool web = url.starts_with("http://") || url.starts_with("https://");
  if (!web)
    return tl::unexpected(download_failed(url, "only http and https URLs can be downloaded"));
  http::Stream stream = http::shared_client()->stream(http::Request{.url = url}, token);
  // Stays empty while the size is unknown. A length that parses to 0 counts only when the header
  // is exactly "0", so "+0" leaves the size unknown.
  std::optional<std::uint64_t> total;
  // The first event decides whether there is a response at all: an End here means none came, with
  // or without a cause. Otherwise it must be the Head, as the std::get below accepts nothing else.
  auto first = stream.receive();
  if (auto* end = std::get_if<http::End>(&first))
    return tl::unexpected(download_failed(url, end->failure ? end->failure->message : "no response"));
  // This reference points into `first`, so `first` has to stay alive as long as the headers are
  // read.
  const auto& head = std::get<http::Head>(first);
  // A compressed body arrives decoded, so its announced length is not the length received.
  if (!http::find_header(head.headers, "content-encoding"))
    if (auto length = http::find_header(head.headers, "content-length"))
      if (const auto value = parse_decimal_allowing_plus<std::uint64_t>(*length);
          value && (*value > 0 || *length == "0"))
        total = *value;
  report(fmt::format("\xE2\xAC\x87 Downloading from {} ({})\n", url, size_or_unknown(download_size_text(total))));

  using Clock = std::chrono::steady_clock;
  // The whole body gathers in memory and is handed over only once the stream ends without a
  // failure.
  std::string body;
  // Timing starts once the head is in, so the wait for the server does not lower the first speed
  // shown.
  auto reported_at = Clock::now();
  std::uint64_t reported_bytes = 0;
  // Only an End event leaves this loop: a clean one breaks out, one with a failure returns an
  // error.
  for (;;) {
    auto event = stream.receive();
    if (auto* chunk = std::get_if<http::BodyChunk>(&event)) {
      body += chunk->bytes;
      const auto now = Clock::now();
      const double seconds = std::chrono::duration<double>(now - reported_at).count();
      // The marks stay untouched on this path, so bytes of skipped chunks count towards the next
      // report.
      if (seconds < 0.2)
        continue;
      // This is the speed since the last report, not the average: 1048576 bytes in 0.25 s give 4.0
      // MB/s. The lower bound on the seconds keeps the divisor above zero.
      const double speed = static_cast<double>(body.size() - reported_bytes) / std::max(seconds, 0.001) / 1048576.0;
      // The percentage needs a known total above zero, as it divides by it. With 524288 of 2097152
      // bytes the line reads 25%, 0.5 / 2.0 MB; without a total only the amount and speed are
      // shown.
      if (total && *total > 0)
        report(fmt::format("\xE2\xAC\x87 {:.0f}% \xE2\x80\x94 {} / {} MB \xE2\x80\x94 {:.1f} MB/s\n",
                           static_cast<double>(body.size()) / static_cast<double>(*total) * 100.0,
                           megabytes(body.size()), megabytes(*total), speed));
      else
        report(fmt::format("\xE2\xAC\x87 {} MB \xE2\x80\x94 {:.1f} MB/s\n", megabytes(body.size()), speed));
      // Both marks move together, since the next speed divides the bytes after one by the time
      // after the other.
      reported_at = now;
      reported_bytes = body.size();
    } else if (auto* end = std::get_if<http::End>(&event)) {
      // A stream that breaks midway drops the partial body, so the caller never gets a truncated
      // one as a success.
      if (end->failure)
        return fail("Failed to read download chunk: {}", end->failure->message);
      break;
    }
  }
  // Sent whatever the time since the last report, so a download shorter than 200 ms still shows a
  // first and a last line.
  report(fmt::format("\xE2\x9C\x85 Download complete: {} MB\n", megabytes(body.size())));
  return body;
}

// Works in two steps: the download, if a url was given, then the save with its result. The token
// reaches only the download.
Result<std::string> save_as_arm(const ToolContext& context, filesystem::SaveAsArgs args,
                                const CancellationToken& token) {
  // Empty means that no url was given; a url with an empty body gives a set but empty string, so
  // `save_as` can tell the two apart.
  std::optional<std::string> downloaded;
  // A failed download returns from here, before `save_as` is called. Without a call id the
  // progress lines go out under "unknown".
  if (args.url)
    downloaded = MORVANE_TRY(download(context.app, args.call_id.value_or("unknown"), *args.url, token));
  // The lambda borrows the arguments and the downloaded body by reference, so it has to finish
  // before this function returns; its result is this function's own.
  return run_blocking([&] { return filesystem::save_as(context.app, args, downloaded); });
}

} // namespace

// Each row ties a tool's public name to the function given as template argument. The file tools
// bind their `_on` functions directly, while `save_as` and the web tools go through the adapters
// above, which pick what each body needs from the context.
void add_tools(ToolTable& table) {
  namespace fs = filesystem;
  // Shared by the seven rows that only look at files; a tool that changes anything must not take
  // these traits.
  const ToolTraits reads{.only_reads = true};
  table.add(executor_tool<&fs::list_directory_on>("list_directory", reads));
  table.add(executor_tool<&fs::read_file_on>("read_file", reads));
  table.add(executor_tool<&fs::tail_file_on>("tail_file", reads));
  table.add(executor_tool<&fs::count_lines_on>("count_lines", reads));
  table.add(executor_tool<&fs::get_file_metadata_on>("get_file_metadata", reads));
  table.add(executor_tool<&fs::search_files_on>("search_files", reads));
  table.add(executor_tool<&fs::find_files_on>("find_files", reads));
  // The one row with a milestone; the other tools that change files keep the default traits.
  table.add(executor_tool<&fs::write_file_on>("write_file", ToolTraits{.milestone = writes_a_file}));
  table.add(executor_tool<&fs::append_to_file_on>("append_to_file"));
  table.add(executor_tool<&fs::create_directory_on>("create_directory"));
  table.add(executor_tool<&fs::delete_file_on>("delete_file"));
  table.add(executor_tool<&fs::move_file_on>("move_file"));
  table.add(executor_tool<&fs::patch_file_on>("patch_file"));
  table.add(executor_tool<&fs::patch_file_by_line_on>("patch_file_by_line"));
  table.add(executor_tool<&fs::bulk_patch_file_on>("bulk_patch_file"));
  // Although it writes a file, this is not an executor row: its adapter needs the app handle, and
  // the call id under which download progress is reported.
  table.add(tool<fs::SaveAsArgs, std::string, &save_as_arm>("save_as", ToolTraits{.needs_call_id = true}));
  table.add(tool<tools::FetchUrlArgs, std::string, &fetch_url_arm>("fetch_url"));
  table.add(tool<FetchUrlAsMarkdownArgs, std::string, &fetch_url_as_markdown_arm>("fetch_url_as_markdown"));
  table.add(tool<SearchRustCrateDocsArgs, std::string, &search_rust_crate_docs_arm>("search_rust_crate_docs"));
  // No result type is named here, unlike in the neighbouring rows, because the adapter returns
  // JSON rather than text or a record.
  table.add(tool<SearchLucideIconArgs, &search_lucide_icon_v1_arm>("search_lucide_icon_v1"));
  // Applies to the last two rows only; the rows above are not marked as offered outside agent
  // mode.
  const ToolTraits harmless{.offered_outside_agent_mode = true};
  table.add(tool<SearchYoutubeArgs, std::string, &search_youtube_arm>("search_youtube", harmless));
  table.add(tool<GetWeatherArgs, commands::weather::WeatherData, &get_weather_arm>("get_weather", harmless));
}

} // namespace morvane::files
