#pragma once

namespace morvane::commands::tool_executor {
class ToolTable;
} // namespace morvane::commands::tool_executor

namespace morvane::files {

// Adds the arms this folder runs to the tool table (src/app/setup.cpp lists the folders): the web tools fetch_url,
// fetch_url_as_markdown, search_rust_crate_docs, search_lucide_icon_v1, search_youtube and get_weather.
void add_tools(commands::tool_executor::ToolTable& table);
// The file tools, on this machine or through an SSH workspace's executor (file_tools.cpp).
void add_file_tools(commands::tool_executor::ToolTable& table);

} // namespace morvane::files
