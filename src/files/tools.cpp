// The arms of the web tools: each reads its arguments, runs its body from this machine (whatever the workspace) and
// answers the body's value or its failure text unchanged.

#include "files/tool_rows.hpp"

#include <nlohmann/json.hpp>

#include "files/docs.hpp"
#include "files/file_tool_args.hpp"
#include "files/tool_formatters.hpp"
#include "files/weather.hpp"
#include "files/web_tool_args.hpp"
#include "files/youtube.hpp"
#include "shell/app_handle.hpp"
#include "tools/tool_results.hpp"
#include "tools/tool_table.hpp"

namespace morvane::files {

namespace {

using namespace commands::tool_executor;
using AppData = user_settings::AppData;

AppData data_of(const ToolContext& context) {
  return AppData{context.app.data_folder()};
}

Result<nlohmann::json> fetch_url_arm(const ToolContext&, tools::FetchUrlArgs args, const CancellationToken& token) {
  return to_result(commands::system::fetch_url(args.url, token));
}

Result<nlohmann::json> fetch_url_as_markdown_arm(const ToolContext& context, FetchUrlAsMarkdownArgs args,
                                                 const CancellationToken& token) {
  return to_result(commands::docs::fetch_url_as_markdown(data_of(context), args.url, token));
}

Result<nlohmann::json> search_rust_crate_docs_arm(const ToolContext& context, SearchRustCrateDocsArgs args,
                                                  const CancellationToken& token) {
  return to_result(commands::docs::search_rust_crate_docs(data_of(context), args.query, token));
}

Result<nlohmann::json> search_lucide_icon_v1_arm(const ToolContext&, SearchLucideIconArgs args,
                                                 const CancellationToken& token) {
  return to_result(commands::docs::search_lucide_icon_v1(args.query, token));
}

Result<nlohmann::json> search_youtube_arm(const ToolContext& context, SearchYoutubeArgs args,
                                          const CancellationToken& token) {
  static const commands::tool_executor::ToolState kNoState;
  const ToolState& state = context.tool_state ? *context.tool_state : kNoState;
  return to_result(commands::youtube::search_youtube(args.query, args.n, args.call_id, state, token));
}

Result<nlohmann::json> get_weather_arm(const ToolContext& context, GetWeatherArgs args,
                                       const CancellationToken& token) {
  return to_result(commands::weather::get_weather(data_of(context), args.location, token));
}

} // namespace

void add_tools(ToolTable& table) {
  namespace tf = commands::tool_formatter;
  table.add(tool<tools::FetchUrlArgs, &fetch_url_arm>("fetch_url").rendered_by(tf::string_passthrough));
  table.add(tool<FetchUrlAsMarkdownArgs, &fetch_url_as_markdown_arm>("fetch_url_as_markdown")
                .rendered_by(tf::string_passthrough));
  table.add(tool<SearchRustCrateDocsArgs, &search_rust_crate_docs_arm>("search_rust_crate_docs")
                .rendered_by(tf::string_passthrough));
  table.add(
      tool<SearchLucideIconArgs, &search_lucide_icon_v1_arm>("search_lucide_icon_v1").rendered_by(tf::format_icons));
  const ToolTraits harmless{.offered_outside_agent_mode = true};
  table.add(
      tool<SearchYoutubeArgs, &search_youtube_arm>("search_youtube", harmless).rendered_by(tf::format_video_results));
  table.add(tool<GetWeatherArgs, &get_weather_arm>("get_weather", harmless));
}

} // namespace morvane::files
