// The arms of the web tools: each reads its arguments, runs its body from this machine (whatever the workspace) and
// answers the body's value or its failure text unchanged.

#include "files/tool_rows.hpp"

#include <nlohmann/json.hpp>

#include "files/docs.hpp"
#include "files/weather.hpp"
#include "files/youtube.hpp"
#include "shell/app_handle.hpp"
#include "tools/file_tool_args.hpp"
#include "tools/tool_results.hpp"
#include "tools/tool_table.hpp"

namespace morvane::files {

namespace {

using namespace commands::tool_executor;
using AppData = user_settings::AppData;

// A text argument: the string under `key`, else the empty text (absent, another kind, arguments no object).
std::string text_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object())
    return {};
  auto found = args.find(key);
  return found != args.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::optional<std::string> optional_text_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object())
    return std::nullopt;
  auto found = args.find(key);
  if (found == args.end() || !found->is_string())
    return std::nullopt;
  return found->get<std::string>();
}

// A non-negative integer under `key`; absent for anything else (a fraction such as 5.0, a negative number, a text).
std::optional<std::uint64_t> optional_count_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object())
    return std::nullopt;
  auto found = args.find(key);
  // A value built in this process holds a whole number as signed even when it is not negative.
  if (found == args.end() || !found->is_number_integer() ||
      (!found->is_number_unsigned() && found->get<std::int64_t>() < 0))
    return std::nullopt;
  return found->get<std::uint64_t>();
}

AppData data_of(const ToolContext& context) {
  return AppData{context.app.data_folder()};
}

Result<nlohmann::json> fetch_url_arm(const ToolContext&, tools::FetchUrlArgs args, const CancellationToken& token) {
  return to_result(commands::system::fetch_url(args.url, token));
}

Result<nlohmann::json> fetch_url_as_markdown_arm(const ToolContext& context, const nlohmann::json& args,
                                                 const CancellationToken& token) {
  return to_result(commands::docs::fetch_url_as_markdown(data_of(context), text_arg(args, "url"), token));
}

Result<nlohmann::json> search_rust_crate_docs_arm(const ToolContext& context, const nlohmann::json& args,
                                                  const CancellationToken& token) {
  return to_result(commands::docs::search_rust_crate_docs(data_of(context), text_arg(args, "query"), token));
}

Result<nlohmann::json> search_lucide_icon_v1_arm(const ToolContext&, const nlohmann::json& args,
                                                 const CancellationToken& token) {
  return to_result(commands::docs::search_lucide_icon_v1(text_arg(args, "query"), token));
}

Result<nlohmann::json> search_youtube_arm(const ToolContext& context, const nlohmann::json& args,
                                          const CancellationToken& token) {
  static const commands::tool_executor::ToolState kNoState;
  const ToolState& state = context.tool_state ? *context.tool_state : kNoState;
  return to_result(commands::youtube::search_youtube(text_arg(args, "query"), optional_count_arg(args, "n"),
                                                     optional_text_arg(args, "call_id"), state, token));
}

Result<nlohmann::json> get_weather_arm(const ToolContext& context, const nlohmann::json& args,
                                       const CancellationToken& token) {
  return to_result(commands::weather::get_weather(data_of(context), text_arg(args, "location"), token));
}

} // namespace

void add_tools(ToolTable& table) {
  table.add(tool<tools::FetchUrlArgs, &fetch_url_arm>("fetch_url"));
  table.add(raw_tool<&fetch_url_as_markdown_arm>("fetch_url_as_markdown"));
  table.add(raw_tool<&search_rust_crate_docs_arm>("search_rust_crate_docs"));
  table.add(raw_tool<&search_lucide_icon_v1_arm>("search_lucide_icon_v1"));
  table.add(raw_tool<&search_youtube_arm>("search_youtube"));
  table.add(raw_tool<&get_weather_arm>("get_weather"));
}

} // namespace morvane::files
