// The built-in tool catalogue: its shape, the exact tool and argument lists the model is given, the small schema
// subset it keeps to, the conversion to the function shape, and its agreement with the tools' argument readers.

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/tool_catalogue.hpp"
#include "core/error.hpp"
#include "files/file_tool_args.hpp"
#include "subagents/spawn_args.hpp"
#include "system/system_tool_args.hpp"
#include "tools/deserialize_args.hpp"

namespace {

using morvane::commands::agent::builtin_tool_catalogue;
using morvane::commands::agent::builtin_tool_catalogue_text;
using morvane::commands::agent::to_function_shape;
using nlohmann::json;
using nlohmann::ordered_json;

// The text parsed with its member order kept, for the checks that depend on order.
const ordered_json& ordered_catalogue() {
  // nlohmann's plain json sorts object keys by name, which would hide the order written in the
  // text; ordered_json keeps it. The static is parsed on first use and shared by the later checks.
  static const ordered_json catalogue = ordered_json::parse(builtin_tool_catalogue_text());
  return catalogue;
}

// Scans the list in order and returns a pointer into the shared catalogue, so the caller owns
// nothing and may keep the pointer. An unknown name gives nullptr, which callers must assert
// against before use.
const json* find_tool(std::string_view name) {
  for (const json& tool : builtin_tool_catalogue())
    if (tool.at("name") == name)
      return &tool;
  return nullptr;
}

// Accepts names that start with a lower-case letter, go on with lower-case letters, digits or
// single underscores, and do not end in an underscore. `git_log` passes; `searchPath` fails at the
// P and `a__b` at the first underscore.
bool is_snake_case(std::string_view name) {
  if (name.empty() || name.front() < 'a' || name.front() > 'z' || name.back() == '_')
    return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    // Reading name[i + 1] stays in range: names ending in an underscore were refused above, so an
    // underscore found here has a character after it.
    if (!ok || (c == '_' && name[i + 1] == '_'))
      return false;
  }
  return true;
}

// Counts the bytes that do not have the UTF-8 continuation form 10xxxxxx, so each character counts
// once. A long dash takes three bytes but adds 1, which matters because several descriptions
// contain one.
std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Takes an ordered_json so that the names come out as written; the checks on member and argument
// order depend on it.
std::vector<std::string> names_of(const ordered_json& object) {
  std::vector<std::string> names;
  for (const auto& [key, value] : object.items())
    names.push_back(key);
  return names;
}

// "name(a*, b)": the tool's arguments in schema order, a star marking a required one.
std::string signature(const ordered_json& tool) {
  // For read_file the required list holds only `path`, so the result is `read_file(path*,
  // start_line, end_line)`. A tool without arguments gives `git_status()`.
  const ordered_json& schema = tool.at("inputSchema");
  std::set<std::string> required;
  // An absent required list is treated like an empty one: no argument gets a star. The difference
  // between the two is checked by a separate test.
  if (schema.contains("required"))
    for (const auto& key : schema.at("required"))
      required.insert(key.get<std::string>());
  std::string text = tool.at("name").get<std::string>() + "(";
  bool first = true;
  for (const auto& key : names_of(schema.at("properties"))) {
    // The separator goes before every argument but the first, so no trailing comma has to be
    // removed.
    text += (first ? "" : ", ") + key + (required.contains(key) ? "*" : "");
    first = false;
  }
  return text + ")";
}

TEST(ToolCatalogue, IsOneArrayOfToolsWithNameDescriptionAndSchemaInThatOrder) {
  ASSERT_TRUE(ordered_catalogue().is_array());
  // Adding or removing a tool means changing this number, the signature list and, depending on its
  // arguments, the counts and lists in the tests that follow.
  EXPECT_EQ(ordered_catalogue().size(), 97u);
  // The parsed list is the text's content, parsed once.
  EXPECT_EQ(builtin_tool_catalogue(), json::parse(builtin_tool_catalogue_text()));
  // Equal addresses show that both calls return a reference to one stored list. find_tool depends
  // on this, because its pointers must outlive the call.
  EXPECT_EQ(&builtin_tool_catalogue(), &builtin_tool_catalogue());

  std::set<std::string> seen;
  for (const ordered_json& tool : ordered_catalogue()) {
    ASSERT_TRUE(tool.is_object());
    // An absent name becomes "" here, so it shows up as a failed name check below and does not
    // throw.
    const std::string name = tool.value("name", "");
    SCOPED_TRACE(name);
    // Comparing the ordered key list checks three things at once: no member is absent, none is
    // added, and the order is name, description, inputSchema.
    EXPECT_EQ(names_of(tool), (std::vector<std::string>{"name", "description", "inputSchema"}));
    EXPECT_TRUE(is_snake_case(name));
    // insert reports false in `second` when the name is already in the set, so the second of two
    // equal names fails.
    EXPECT_TRUE(seen.insert(name).second) << "duplicate name";
    ASSERT_TRUE(tool.at("description").is_string());
    // The limits count characters, not bytes, so a description does not seem longer for containing
    // characters outside ASCII. Both ends are inclusive: 35 and 1517 pass.
    std::size_t length = code_points(tool.at("description").get<std::string>());
    EXPECT_GE(length, 35u);
    EXPECT_LE(length, 1517u);
  }
}

// The tools in catalogue order with their arguments in schema order, a star marking a required argument.
const std::vector<std::string> expected_signatures = {
    // Files
    "list_directory(path*)",
    "read_file(path*, start_line, end_line)",
    "write_file(path*, content*)",
    "patch_file(path*, search_text*, replace_text*)",
    "patch_file_by_line(path*, edits*)",
    "bulk_patch_file(path*, edits*)",
    "delete_file(path*)",
    "create_directory(path*)",
    "move_file(source_path*, dest_path*)",
    "get_file_metadata(path*)",
    "count_lines(path*)",
    "tail_file(path*, lines)",
    "append_to_file(path*, content*)",
    "save_as(content, base64_data, url, filename, title, filters)",
    // Commands and Python
    "execute_command(command*, cwd, timeout_secs)",
    "execute_python(code, saved_python_name, save_as, cwd, timeout_secs)",
    "read_saved_python(name*)",
    "list_saved_python(filter)",
    "patch_saved_python(name*, search_text*, replace_text*)",
    "delete_saved_python(name*)",
    // Search and web fetch
    "search_files(query*, searchPath*)",
    "find_files(patterns*, searchPath*)",
    "fetch_url(url*)",
    // System information
    "get_system_info()",
    "get_app_memory_stats()",
    "get_mcp_memory_stats()",
    "open(target*)",
    // Git
    "git_status()",
    "git_log(limit)",
    "git_branches()",
    "git_diff(staged, file)",
    "git_stash_list()",
    "git_stage(file, all, exclude)",
    "git_unstage(file, all)",
    "git_commit(message*)",
    "git_discard_file(file*)",
    "git_checkout_branch(branch*)",
    "git_create_branch(name*, from_branch)",
    "git_stash_push(message)",
    "git_stash_pop(ref_name)",
    "git_stash_apply(ref_name)",
    "git_stash_drop(ref_name*)",
    "git_fetch(remote, prune)",
    "git_pull(remote, rebase)",
    "git_push(remote, branch, force, set_upstream)",
    "git_merge(branch*, no_ff)",
    "git_show(sha*, stat)",
    "git_blame(file*, start_line, end_line)",
    "git_revert(sha*, no_commit)",
    "git_remote_list()",
    // HTTP and processes
    "http_request(method*, url*, headers, body, timeout_secs)",
    "port_check(port*)",
    "process_list(filter)",
    "kill_process(pid*, force)",
    // Weather, semantic search, documentation, icons, video
    "get_weather(location*)",
    "semantic_search(query*, workspace_path, search_path)",
    "search_rust_crate_docs(query*)",
    "fetch_url_as_markdown(url*)",
    "search_lucide_icon_v1(query*)",
    "search_youtube(query*, n)",
    // Tasks
    "create_task(title*, description, parent_id)",
    "update_task_status(task_id*, status*, skip_reason)",
    "update_task(task_id*, title, description)",
    "get_tasks()",
    "delete_task(task_id*)",
    "export_tasks_to_markdown(clear_completed)",
    "clear_tasks_by_status(status*)",
    // MCP servers
    "install_mcp_server(name*, server_id, transport_type*, command, args, env_vars, url, headers, auto_connect)",
    "update_mcp_server(server_id*, auto_connect, enabled, name)",
    "remove_mcp_server(server_ids*)",
    "list_mcp_servers(scope)",
    // Sub-agents and group chat
    "sub_agent_spawn(title*, initial_instruction*, mode, parent_task_id)",
    "sub_agent_list()",
    "sub_agent_abort(child_chat_id*)",
    "sub_agent_delete(child_chat_id*)",
    "sub_agent_result(child_chat_id*)",
    "sub_agent_resume(child_chat_id*, instruction*)",
    "sub_agent_post_message(groupId*, message*)",
    "sub_agent_get_messages(groupId*)",
    "check_sub_agent_status()",
    "sub_agent_wait(child_chat_id*, timeout_secs)",
    // SQL, tests, npm, environment
    "sql_query(db_path*, query*)",
    "run_tests(cwd, framework)",
    "npm_list(cwd*)",
    "npm_install(packages, cwd, dev)",
    "get_env_var(key*, cwd)",
    "list_env_vars(cwd)",
    // Memory store
    "save_memory(key*, value*, category, workspace_path)",
    "recall_memory(query*, workspace_path)",
    "list_memory(category, workspace_path)",
    "delete_memory(key*, workspace_path)",
    // Git tags
    "git_tag_list()",
    "git_tag_create(name*, message)",
    // Code quality, notifications, file comparison
    "lint(cwd, linter, files)",
    "code_metrics(path*)",
    "notify(title*, body*)",
    "diff_files(file_a*, file_b*)",
};

// Builds one line for each tool and compares the two lists whole. A renamed argument, a changed
// star, a moved tool or a swapped pair of arguments therefore fails here, and the failure prints
// the lists.
TEST(ToolCatalogue, ToolsAndArgumentsInCatalogueOrder) {
  std::vector<std::string> signatures;
  for (const ordered_json& tool : ordered_catalogue())
    signatures.push_back(signature(tool));
  EXPECT_EQ(signatures, expected_signatures);
}

// Sorts the tools into three groups: those with a required list, those whose list is empty, and
// those with no arguments at all.
TEST(ToolCatalogue, RequiredListsAreAbsentOnlyWhereEveryArgumentIsOptional) {
  std::vector<std::string> empty_required;
  std::vector<std::string> empty_properties;
  std::size_t with_required = 0;
  for (const json& tool : builtin_tool_catalogue()) {
    const json& schema = tool.at("inputSchema");
    if (schema.contains("required")) {
      ++with_required;
      if (schema.at("required").empty())
        empty_required.push_back(tool.at("name"));
    }
    if (schema.at("properties").empty())
      empty_properties.push_back(tool.at("name"));
  }
  // The numbers fit together: 75 of the 97 tools have a list and 10 of those lists are empty, so
  // 65 tools need at least one argument. The other 22 have no list; 11 of them take no arguments
  // and 11 take only optional ones.
  EXPECT_EQ(with_required, 75u);
  // The git tools whose arguments are all optional say so with an empty list; the other such tools leave it out.
  EXPECT_EQ(empty_required,
            (std::vector<std::string>{"git_log", "git_diff", "git_stage", "git_unstage", "git_stash_push",
                                      "git_stash_pop", "git_stash_apply", "git_fetch", "git_pull", "git_push"}));
  // These tools still carry a `properties` object, only an empty one; the `at` above would throw
  // if it were absent.
  EXPECT_EQ(empty_properties,
            (std::vector<std::string>{"get_system_info", "get_app_memory_stats", "get_mcp_memory_stats", "git_status",
                                      "git_branches", "git_stash_list", "git_remote_list", "get_tasks",
                                      "sub_agent_list", "check_sub_agent_status", "git_tag_list"}));
}

// Everything the schema subset allows, checked structurally; each problem is reported as "where: what".
void check_argument_schema(const json& schema, const std::string& where, bool top_level,
                           std::vector<std::string>& problems) {
  // `integer` is not in this set, so a schema using it is reported; whole-number arguments are
  // written as `number`.
  static const std::set<std::string> types = {"string", "number", "boolean", "array", "object"};
  // `properties` and `required` are left out on purpose. An argument cannot list fields of its
  // own; only the element schema of an array may, and that case has its own branch below.
  static const std::set<std::string> members = {"type", "description", "items",
                                                "enum", "default",     "additionalProperties"};
  // Problems are collected instead of failing at once, so one run lists every deviation. `where`
  // grows with the nesting: the texts inside save_as's filters are checked as
  // `save_as.filters[].extensions[]`.
  auto problem = [&](const std::string& what) { problems.push_back(where + ": " + what); };
  // The function has to return here, because value() further down throws when called on something
  // that is not an object.
  if (!schema.is_object()) {
    problem("not an object");
    return;
  }
  for (const auto& [key, value] : schema.items())
    if (!members.contains(key))
      problem("unexpected member " + key);
  // A schema without a type reads as "", which is not in the set and so is reported by the next
  // check.
  const std::string type = schema.value("type", "");
  if (!types.contains(type))
    problem("type '" + type + "'");
  // An empty description counts as a fault at every depth, even where having none is allowed.
  if (schema.contains("description") && (!schema.at("description").is_string() || schema.at("description") == ""))
    problem("description not a text");
  // Only a tool's direct arguments must be described. The recursive calls pass false, so element
  // fields, list elements and map values may go without.
  if (top_level && !schema.contains("description"))
    problem("no description");
  // The inequality of the two conditions catches both mistakes: `items` on something other than an
  // array, and an array without `items`.
  if (schema.contains("items") != (type == "array"))
    problem("items belong to arrays, and every array has them");
  if (schema.contains("items")) {
    // An element with fields is taken apart here and not by recursion, since `properties` and
    // `required` would be reported as unexpected members. Its fields are then checked one by one
    // as ordinary schemas.
    const json& items = schema.at("items");
    if (items.is_object() && items.contains("properties")) {
      if (items.value("type", "") != "object")
        problem("element schema with properties is not of type object");
      // Collected so that the element's required list can be compared with the fields that exist.
      // A required key that no field matches could never be satisfied by a call written to the
      // schema.
      std::set<std::string> element_keys;
      for (const auto& [key, element] : items.at("properties").items()) {
        element_keys.insert(key);
        check_argument_schema(element, where + "[]." + key, false, problems);
      }
      // value() returns a temporary here, which the range-for keeps alive for the whole loop. An
      // element without a required list gives an empty array and no iterations.
      for (const auto& key : items.value("required", json::array()))
        if (!element_keys.contains(key.get<std::string>()))
          problem("element requires unknown " + key.dump());
    } else {
      // An element without fields, such as the plain text in find_files.patterns, goes through the
      // same checks under the name `find_files.patterns[]`.
      check_argument_schema(items, where + "[]", false, problems);
    }
  }
  if (schema.contains("enum")) {
    const json& values = schema.at("enum");
    // The conditions run from left to right, so the elements are looked at only once the value is
    // known to be a non-empty array. An enumeration on a number is reported even if its values are
    // numbers.
    bool texts = type == "string" && values.is_array() && !values.empty() &&
                 std::all_of(values.begin(), values.end(), [](const json& v) { return v.is_string(); });
    if (!texts)
      problem("enum is not a list of texts on a string");
  }
  if (schema.contains("default")) {
    const json& value = schema.at("default");
    // Defaults are accepted for booleans, strings and numbers of the matching type. A default on
    // an array or object fits none of the three and is reported.
    bool fits = (type == "boolean" && value.is_boolean()) || (type == "string" && value.is_string()) ||
                (type == "number" && value.is_number());
    if (!fits)
      problem("default of another type");
  }
  // The member may be a boolean or a schema for the values. A schema is checked in turn: the one
  // in http_request.headers is reported on as `http_request.headers{}`.
  if (schema.contains("additionalProperties")) {
    if (type != "object")
      problem("additionalProperties outside an object");
    else if (!schema.at("additionalProperties").is_boolean())
      check_argument_schema(schema.at("additionalProperties"), where + "{}", false, problems);
  }
}

TEST(ToolCatalogue, SchemasKeepToTheSmallSubset) {
  // Argument names are snake_case; these two stay camelCase because their readers take them so.
  const std::set<std::string> camel_case = {"search_files.searchPath", "find_files.searchPath",
                                            "sub_agent_post_message.groupId", "sub_agent_get_messages.groupId"};
  // Records which exceptions were really met. Comparing it with the full set at the end makes an
  // entry fail once its argument is renamed or removed, so the list cannot go stale.
  std::set<std::string> camel_case_seen;
  std::vector<std::string> problems;
  for (const json& tool : builtin_tool_catalogue()) {
    const std::string name = tool.at("name");
    const json& schema = tool.at("inputSchema");
    // The outermost schema of a tool may hold only these three members; even a description is
    // reported at this level, since it belongs beside the name.
    for (const auto& [key, value] : schema.items())
      if (key != "type" && key != "properties" && key != "required")
        problems.push_back(name + ": unexpected member " + key);
    // The tests are ordered so that at("properties") is reached only after contains() has
    // confirmed the key.
    if (schema.value("type", "") != "object" || !schema.contains("properties") ||
        !schema.at("properties").is_object()) {
      problems.push_back(name + ": not an object schema with properties");
      // The remaining checks read `properties` directly and would throw on such a tool, so it is
      // reported once and the loop moves on.
      continue;
    }
    for (const auto& [argument, argument_schema] : schema.at("properties").items()) {
      const std::string where = name + "." + argument;
      if (!is_snake_case(argument)) {
        if (camel_case.contains(where))
          camel_case_seen.insert(where);
        else
          problems.push_back(where + ": not snake_case");
      }
      // This also runs for the camelCase exceptions: they are excused for their name, not for
      // their schema.
      check_argument_schema(argument_schema, where, true, problems);
    }
    if (schema.contains("required")) {
      const json& required = schema.at("required");
      // Required entries are tested in a fixed order: a text first, then a known argument, then
      // not seen before. The order matters because get<std::string>() throws on anything but a
      // text, and insert must run last to detect repeats.
      std::set<std::string> unique;
      for (const auto& key : required)
        if (!key.is_string() || !schema.at("properties").contains(key.get<std::string>()) ||
            !unique.insert(key.get<std::string>()).second)
          problems.push_back(name + ": required " + key.dump() + " is no single argument");
    }
  }
  // Comparing with an empty list, and not just testing for emptiness, makes GoogleTest print the
  // collected problems on failure.
  EXPECT_EQ(problems, std::vector<std::string>{});
  EXPECT_EQ(camel_case_seen, camel_case);
}

// Works on its own copy, since the schema is taken by value, and leaves the shared catalogue as it
// is. It must be given the schema of one argument: on a whole property map it would also drop an
// argument that is named `description`, as in create_task.
json without_descriptions(json schema) {
  if (schema.is_object()) {
    // Erasing an absent key does nothing, so every nesting level can be treated alike. Arrays are
    // not entered, which leaves the enumeration and required lists as they are.
    schema.erase("description");
    for (auto& [key, value] : schema.items())
      value = without_descriptions(value);
  }
  return schema;
}

TEST(ToolCatalogue, ArgumentTypesEnumerationsAndDefaults) {
  // Every argument that is more than a plain string, its schema without descriptions. Integer quantities are
  // numbers.
  const std::map<std::string, std::string> schemas = {
      {"read_file.start_line", R"({"type": "number"})"},
      {"read_file.end_line", R"({"type": "number"})"},
      {"patch_file_by_line.edits", R"({"type": "array", "items": {"type": "object", "properties": {
           "line_number": {"type": "number"}, "expected_hash": {"type": "string"}, "new_content": {"type": "string"}},
           "required": ["line_number", "expected_hash", "new_content"]}})"},
      {"bulk_patch_file.edits", R"({"type": "array", "items": {"type": "object", "properties": {
           "search_text": {"type": "string"}, "replace_text": {"type": "string"}},
           "required": ["search_text", "replace_text"]}})"},
      {"tail_file.lines", R"({"type": "number"})"},
      {"save_as.filters", R"({"type": "array", "items": {"type": "object", "properties": {
           "name": {"type": "string"}, "extensions": {"type": "array", "items": {"type": "string"}}},
           "required": ["name", "extensions"]}})"},
      {"execute_command.timeout_secs", R"({"type": "number"})"},
      {"execute_python.timeout_secs", R"({"type": "number"})"},
      {"find_files.patterns", R"({"type": "array", "items": {"type": "string"}})"},
      {"git_log.limit", R"({"type": "number"})"},
      {"git_diff.staged", R"({"type": "boolean"})"},
      {"git_stage.all", R"({"type": "boolean"})"},
      {"git_stage.exclude", R"({"type": "array", "items": {"type": "string"}})"},
      {"git_unstage.all", R"({"type": "boolean"})"},
      {"git_fetch.prune", R"({"type": "boolean"})"},
      {"git_pull.rebase", R"({"type": "boolean"})"},
      {"git_push.force", R"({"type": "boolean"})"},
      {"git_push.set_upstream", R"({"type": "boolean"})"},
      {"git_merge.no_ff", R"({"type": "boolean"})"},
      {"git_show.stat", R"({"type": "boolean"})"},
      {"git_blame.start_line", R"({"type": "number"})"},
      {"git_blame.end_line", R"({"type": "number"})"},
      {"git_revert.no_commit", R"({"type": "boolean"})"},
      {"http_request.method", R"({"type": "string", "enum": ["GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"]})"},
      {"http_request.headers", R"({"type": "object", "additionalProperties": {"type": "string"}})"},
      {"http_request.timeout_secs", R"({"type": "number"})"},
      {"port_check.port", R"({"type": "number"})"},
      {"kill_process.pid", R"({"type": "number"})"},
      {"kill_process.force", R"({"type": "boolean"})"},
      {"search_youtube.n", R"({"type": "number"})"},
      {"update_task_status.status",
       R"({"type": "string", "enum": ["pending", "in_progress", "completed", "skipped"]})"},
      {"export_tasks_to_markdown.clear_completed", R"({"type": "boolean"})"},
      {"install_mcp_server.transport_type", R"({"type": "string", "enum": ["stdio", "http"]})"},
      {"install_mcp_server.args", R"({"type": "array", "items": {"type": "string"}})"},
      {"install_mcp_server.env_vars", R"({"type": "object"})"},
      {"install_mcp_server.headers", R"({"type": "object"})"},
      {"install_mcp_server.auto_connect", R"({"type": "boolean", "default": true})"},
      {"update_mcp_server.auto_connect", R"({"type": "boolean"})"},
      {"update_mcp_server.enabled", R"({"type": "boolean"})"},
      {"remove_mcp_server.server_ids", R"({"type": "array", "items": {"type": "string"}})"},
      {"list_mcp_servers.scope", R"({"type": "string", "enum": ["workspace", "global"]})"},
      {"sub_agent_spawn.mode", R"({"type": "string", "enum": ["single", "autopilot", "plan"]})"},
      {"sub_agent_wait.timeout_secs", R"({"type": "number"})"},
      {"run_tests.framework", R"({"type": "string", "enum": ["jest", "vitest", "cargo", "pytest"]})"},
      {"npm_install.packages", R"({"type": "array", "items": {"type": "string"}})"},
      {"npm_install.dev", R"({"type": "boolean"})"},
      {"lint.linter", R"({"type": "string", "enum": ["eslint", "clippy"]})"},
      {"lint.files", R"({"type": "array", "items": {"type": "string"}})"},
  };
  // Counts the table rows that were matched. Without it a row for an argument that has left the
  // catalogue would go unnoticed, because the loop visits only arguments that exist.
  std::size_t found = 0;
  for (const json& tool : builtin_tool_catalogue()) {
    for (const auto& [argument, schema] : tool.at("inputSchema").at("properties").items()) {
      const std::string where = tool.at("name").get<std::string>() + "." + argument;
      auto expected = schemas.find(where);
      // The comparison yields 0 or 1, so the counter grows by one for each argument found in the
      // table. Tool names are unique, so no row is counted twice.
      found += expected != schemas.end();
      // An argument not in the table must be exactly this. Giving a text argument an enumeration
      // or a default therefore means adding a row, even though its type stays `string`.
      const json plain_string = {{"type", "string"}};
      EXPECT_EQ(without_descriptions(schema), expected == schemas.end() ? plain_string : json::parse(expected->second))
          << where;
    }
  }
  EXPECT_EQ(found, schemas.size()) << "an argument of the table is not in the catalogue";
}

// The custom raw-string delimiter is needed because the descriptions contain a closing parenthesis
// followed by a quote, as after `(from read_file)`, which would end a plain raw string early.
TEST(ToolCatalogue, TheThreeExampleEntriesVerbatim) {
  // clang-format off
  const std::vector<std::string> entries = {
      R"entry({"name": "list_directory",
          "description": "List the contents of a directory (relative to the active workspace or absolute). Use this sparingly and primarily to understand the file structure or confirm file existence. Avoid using it to 'hunt' for code; use semantic_search instead.",
          "inputSchema": {"type": "object",
                          "properties": {"path": {"type": "string", "description": "The path of the directory to list"}},
                          "required": ["path"]}})entry",
      R"entry({"name": "read_file",
          "description": "Read the contents of a file. Returns the text with the line hashcode and line numbers prepended. You can optionally specify start_line and end_line to read a partial chunk of large files to save context.",
          "inputSchema": {"type": "object",
                          "properties": {
                              "path": {"type": "string", "description": "The path of the file to read"},
                              "start_line": {"type": "number", "description": "Optional: The starting line number (1-indexed)."},
                              "end_line": {"type": "number", "description": "Optional: The ending line number (1-indexed)."}},
                          "required": ["path"]}})entry",
      R"entry({"name": "patch_file_by_line",
          "description": "Replace specific lines in a file using hash verification. This is the safest way to edit files as it prevents patching the wrong lines if the file has changed or if the AI is hallucinating line numbers. You MUST use the hashes provided by read_file for the target lines.",
          "inputSchema": {"type": "object",
                          "properties": {
                              "path": {"type": "string", "description": "The file to edit"},
                              "edits": {"type": "array", "description": "Array of line-level edits to apply atomically",
                                        "items": {"type": "object",
                                                  "properties": {
                                                      "line_number": {"type": "number", "description": "The 1-indexed line number to replace"},
                                                      "expected_hash": {"type": "string", "description": "The hex hash of the current line content (from read_file)"},
                                                      "new_content": {"type": "string", "description": "The new content for the line (without newline)"}},
                                                  "required": ["line_number", "expected_hash", "new_content"]}}},
                          "required": ["path", "edits"]}})entry",
  };
  // clang-format on
  for (const std::string& entry : entries) {
    // Both sides are parsed into plain json, so white space and member order in the literals do
    // not matter. Member order is checked separately on the ordered catalogue.
    json expected = json::parse(entry);
    const json* tool = find_tool(expected.at("name").get<std::string>());
    ASSERT_NE(tool, nullptr) << expected.at("name");
    // The whole entry is compared, so a description, type, required list or additional member that
    // differs fails the test.
    EXPECT_EQ(*tool, expected);
  }
}

// Descriptions fixed word for word: a tool's own (argument "") or one of its arguments'.
TEST(ToolCatalogue, FixedDescriptionsVerbatim) {
  // The texts are ordinary C++ literals, so the doubled backslash in `\\n` stands for a backslash
  // and an n, which is what the model reads, and not for a line break.
  struct Text {
    const char* tool;
    const char* argument;
    const char* text;
  };
  // clang-format off
  const std::vector<Text> texts = {
      {"git_commit", "",
       "Create a git commit with the staged changes. Returns the new commit's short SHA, message, files changed, insertions (++), and deletions (--). Multi-line messages are supported (use \\n). The author is taken from the repo's git config. Ensure files are staged first with `git_stage`."},
      {"git_commit", "message",
       "The commit message. Supports multi-line (use \\n for line breaks)."},
      {"git_revert", "",
       "Revert a commit by creating a new commit that undoes its changes (git revert <sha>). This is the SAFE way to undo a commit — it doesn't rewrite history. Use `no_commit=true` to stage the revert without committing (useful for reverting multiple commits in one commit)."},
      {"git_revert", "sha",
       "The commit SHA (full or short) to revert."},
      {"git_revert", "no_commit",
       "Optional: If true, stage the revert without creating a commit (git revert --no-commit). Useful for reverting multiple commits into one. Default false."},
      {"git_log", "",
       "Get recent git commits. Returns structured JSON array: sha, short_sha, subject, author, author_email, date. Default 50 commits, max 500. Use this to understand history before writing commit messages or reviewing changes."},
      {"git_log", "limit",
       "Optional: Number of commits to return (default 50, max 500)."},
      {"git_show", "",
       "Show a specific commit's details and diff (git show <sha>). Returns the commit metadata and the unified diff of changes. Use `stat=true` for a compact summary of files changed, insertions, and deletions only (no diff body)."},
      {"git_show", "sha",
       "The commit SHA (full or short) to show."},
      {"git_show", "stat",
       "Optional: If true, show only a diffstat summary (files changed, insertions, deletions) instead of the full diff. Default false."},
      {"git_blame", "",
       "Show line-level authorship for a file (git blame). Returns a formatted table: line number, short SHA, author, date, and the code line. Useful for answering 'who changed this line and when?'. Optionally specify a line range to limit output."},
      {"git_blame", "file",
       "The file path to blame."},
      {"git_blame", "start_line",
       "Optional: Starting line number (1-indexed)."},
      {"git_blame", "end_line",
       "Optional: Ending line number (1-indexed)."},
      {"git_branches", "",
       "List all local git branches. Returns structured JSON array: name, is_current, is_merged, upstream. Current branch is first. Use this before checkout or branch creation."},
      {"git_checkout_branch", "",
       "Switch to an existing git branch (git checkout <branch>). Check for uncommitted changes first using `git_status` — uncommitted changes may be lost or block the checkout."},
      {"git_checkout_branch", "branch",
       "The branch name to checkout."},
      {"git_create_branch", "",
       "Create a new git branch and check it out (git checkout -b <name>). Optionally specify a base branch to create from. If no base is specified, creates from the current HEAD."},
      {"git_create_branch", "name",
       "The new branch name."},
      {"git_create_branch", "from_branch",
       "Optional: Base branch to create from. If omitted, uses current HEAD."},
      {"git_merge", "",
       "Merge a branch into the current branch (git merge <branch>). By default creates a merge commit. Use `no_ff=true` to force a merge commit even when a fast-forward is possible."},
      {"git_merge", "branch",
       "The branch name to merge into the current branch."},
      {"git_merge", "no_ff",
       "Optional: If true, force creating a merge commit even when a fast-forward is possible (git merge --no-ff). Default false."},
      {"get_weather", "",
       "Get the current weather conditions for a specific location. You MUST interpret and return the resulting weather data in English, regardless of the language the user is speaking."},
      {"get_weather", "location",
       "The city and region to get weather for (e.g., 'Klaten, Central Java')."},
      {"search_youtube", "",
       "Search YouTube for videos and return a list of results. Useful for finding music videos or official audio."},
      {"search_youtube", "query",
       "The search query (e.g., 'Artist Name - Song Name')"},
      {"search_youtube", "n",
       "Optional: Number of results to return (default: 5)"},
      {"create_task", "",
       "Create a new task in the conversation's task checklist. Tasks are visible to the user in real-time as a checklist panel. Use this to break down complex work into trackable steps. Tasks support parent/child hierarchy via parent_id. You MAY emit multiple create_task calls in a single response for independent top-level tasks (no parent_id) to batch-create a checklist efficiently. For subtasks, you must wait for the parent task's returned ID."},
      {"create_task", "title",
       "Short title for the task (e.g., 'Implement authentication middleware')"},
      {"create_task", "description",
       "Optional: Longer description with details about what needs to be done"},
      {"create_task", "parent_id",
       "Optional: ID of the parent task to create a subtask. Omit for top-level tasks."},
      {"update_task_status", "",
       "Update the status of a task. Use 'in_progress' when starting work on a task, 'completed' when done, 'pending' to revert to not started, or 'skipped' to mark as not needed. The user sees the checklist update in real-time."},
      {"update_task_status", "task_id",
       "The ID of the task to update"},
      {"update_task_status", "status",
       "The new status: 'pending' (not started), 'in_progress' (actively working), 'completed' (done), 'skipped' (not needed)"},
      {"update_task_status", "skip_reason",
       "MANDATORY when status is 'skipped'. You must explain why this task is being skipped. This reason is visible to the user."},
      {"update_task", "",
       "Update the title and/or description of an existing task."},
      {"update_task", "task_id",
       "The ID of the task to update"},
      {"update_task", "title",
       "Optional: The new title"},
      {"update_task", "description",
       "Optional: The new description"},
      {"get_tasks", "",
       "Get all tasks for the current conversation. Returns a flat list with parent_id references for hierarchy. Use this to review progress and see what tasks remain."},
      {"delete_task", "",
       "Delete a task and all its subtasks (cascade delete). Use sparingly — prefer 'skipped' status to keep a record."},
      {"delete_task", "task_id",
       "The ID of the task to delete"},
      {"export_tasks_to_markdown", "",
       "Export all tasks for the current conversation to `task.md` in the workspace root as a formatted markdown checklist with status emojis. Optionally clear completed/skipped tasks after export. Use this when all tasks are done to archive the task list."},
      {"export_tasks_to_markdown", "clear_completed",
       "If true, deletes all completed and skipped tasks from the database after exporting them to the markdown file. Defaults to false."},
      {"clear_tasks_by_status", "",
       "Delete tasks filtered by status. Useful for cleaning up after exporting completed tasks. Accepts comma-separated status values."},
      {"clear_tasks_by_status", "status",
       "Comma-separated status values to clear. Valid values: 'pending', 'in_progress', 'completed', 'skipped'. Example: 'completed,skipped' to clear all finished tasks."},
      {"sub_agent_spawn", "",
       "Spawn a sub-agent as a new child conversation. The sub-agent runs autonomously in its own chat with the same workspace profile (same system prompt, preserving cache hits). A group chat is created for communication between parent and child. The sub-agent's task is provided as the initial instruction. Use this to parallelize work — e.g., 'fix the user auth bug' while you work on something else. NOTE: Sub-agents cannot spawn their own sub-agents (1 level nesting max). Maximum 5 sub-agents per parent chat."},
      {"sub_agent_spawn", "title",
       "A short title for the sub-agent's task (e.g., 'Fix auth bug', 'Refactor API layer')"},
      {"sub_agent_spawn", "initial_instruction",
       "The full instruction for the sub-agent. This becomes the first user message in the child chat. Be specific about what the sub-agent should do, what files to touch, and what 'done' looks like."},
      {"sub_agent_spawn", "mode",
       "The agent mode for the sub-agent. 'single' (default): runs one agentic loop and completes. 'autopilot': runs continuously until stopped. 'plan': discovery phase only."},
      {"sub_agent_spawn", "parent_task_id",
       "Optional: link this sub-agent to a specific task in the task system."},
      {"sub_agent_list", "",
       "List all sub-agents (child chats) spawned from this conversation. Returns their chat IDs, titles, status (running/idle/completed/errored), message counts, git status (uncommittedFiles, commitCount), worktree path, branch name, and last workflow status. Use isRunning to check if a sub-agent is still working."},
      {"sub_agent_delete", "",
       "Delete a sub-agent and its chat permanently. This will trigger a confirmation popup for the user. The sub-agent's messages, tasks, and group chat membership are permanently removed. Use sub_agent_abort first if the sub-agent is still running."},
      {"sub_agent_result", "",
       "Get a sub-agent's latest AI message text and a summary of tool calls made. Use this to check what a completed sub-agent produced without switching to its chat."},
      {"check_sub_agent_status", "",
       "Check if the current chat is a sub-agent. Returns { isSubAgent: boolean, parentChatId, chatId, worktreePath, branchName } if you are a sub-agent, or { isSubAgent: false } if you are a parent agent. Use this to verify your status at any time. No parameters needed — the system automatically uses your current chat ID."},
      {"sub_agent_post_message", "",
       "Post a message to the group chat shared with your sub-agents and sibling sub-agents. Use this to share progress, ask questions, coordinate work, or notify that a task is complete. All AI(s) in the group (parent + all sub-agents) will see this message in their next API call."},
      {"sub_agent_post_message", "groupId",
       "The group chat ID. You received this when you spawned the sub-agent (as parent) or in your [NOTIFICATION YOU ARE SUB AGENT] tag (as sub-agent)."},
      {"sub_agent_post_message", "message",
       "The message to post to the group chat."},
      {"sub_agent_get_messages", "",
       "Read all messages in a group chat. Use this to check for updates from your sub-agents."},
      {"sub_agent_get_messages", "groupId",
       "The group chat ID."},
  };
  // clang-format on
  for (const Text& t : texts) {
    // Tools are named afresh in each row, so rows may stand in any order and several may speak of
    // the same tool.
    const json* tool = find_tool(t.tool);
    ASSERT_NE(tool, nullptr) << t.tool;
    // An empty argument selects the tool itself. The two branches differ in value category, so the
    // result is a temporary copy, which the const reference keeps alive to the end of the
    // iteration. An unknown argument yields an empty object.
    const json& described =
        *t.argument == '\0' ? *tool : tool->at("inputSchema").at("properties").value(t.argument, json::object());
    // A description that is not there reads as "" and so fails the comparison with the row's tool
    // and argument printed, where at() would throw without naming them.
    EXPECT_EQ(described.value("description", ""), t.text) << t.tool << " " << t.argument;
  }
}

// All the text the model reads about one tool: its description and those of its arguments.
std::string text_about(const json& schema) {
  // Walks all nested objects and gathers the description texts. The is_string() test separates a
  // real description from an argument called `description`: in create_task that key holds an
  // object, so the walk goes into it. The newline after each text keeps a fragment from matching
  // across two descriptions.
  std::string text;
  if (schema.is_object())
    for (const auto& [key, value] : schema.items())
      text += key == "description" && value.is_string() ? value.get<std::string>() + "\n" : text_about(value);
  return text;
}

TEST(ToolCatalogue, DescriptionsStateTheToolsDefaultsAndLimits) {
  // These fragments are numbers and conditions the model must be told, fixed without fixing the
  // sentences around them. They match by exact characters, so `10,000 files` needs its comma and
  // `"timed_out"` its quotes.
  const std::vector<std::pair<std::string, std::vector<std::string>>> stated = {
      {"tail_file", {"50 lines"}},
      {"execute_command", {"600 seconds", "within the workspace", "refused", "sudo", "non-interactive"}},
      {"execute_python", {"100K characters", "temporary file", "SSH"}},
      {"git_log", {"Default 50 commits", "max 500"}},
      {"http_request", {"100K characters", "30 seconds", "at most 120", "remote host"}},
      {"process_list", {"top 50"}},
      {"search_youtube", {"(default: 5)"}},
      {"install_mcp_server", {"enabled for all workspace profiles"}},
      {"list_mcp_servers", {"\"workspace\" (the default)"}},
      {"sub_agent_spawn", {"1 level nesting max", "Maximum 5 sub-agents per parent chat"}},
      {"sub_agent_wait", {"60 seconds", "\"timed_out\""}},
      {"code_metrics", {"2 MB", "10,000 files"}},
  };
  for (const auto& [name, fragments] : stated) {
    const json* tool = find_tool(name);
    ASSERT_NE(tool, nullptr) << name;
    // Tool and argument texts are searched together, so a limit may move from the tool's
    // description to that of an argument without failing the test.
    const std::string text = text_about(*tool);
    for (const std::string& fragment : fragments)
      EXPECT_NE(text.find(fragment), std::string::npos) << name << " does not state " << fragment;
  }
}

TEST(ToolCatalogue, FunctionShape) {
  // The input and the expected result are kept as JSON text, which lets one table hold elements
  // that are not objects, such as `["t"]` and null.
  struct Case {
    const char* name;
    const char* tool;     // JSON text
    const char* function; // JSON text, or "" when the element is dropped
  };
  // The rows show the rules: a text `name` is the only thing an element must have, inputSchema
  // wins over parameters when both are there, and a member that cannot be filled becomes an
  // explicit null. Comparing parsed JSON tells that null apart from an absent member.
  const std::vector<Case> cases = {
      {"catalogue shape", R"({"name": "t", "description": "d", "inputSchema": {"type": "object"}})",
       R"({"type": "function", "name": "t", "description": "d", "parameters": {"type": "object"}})"},
      {"no description", R"({"name": "t", "inputSchema": {}})",
       R"({"type": "function", "name": "t", "description": null, "parameters": {}})"},
      {"parameters when no inputSchema", R"({"name": "t", "description": "d", "parameters": {"p": 1}})",
       R"({"type": "function", "name": "t", "description": "d", "parameters": {"p": 1}})"},
      {"inputSchema before parameters", R"({"name": "t", "inputSchema": {"i": 1}, "parameters": {"p": 1}})",
       R"({"type": "function", "name": "t", "description": null, "parameters": {"i": 1}})"},
      {"no schema at all", R"({"name": "t", "description": "d"})",
       R"({"type": "function", "name": "t", "description": "d", "parameters": null})"},
      {"other members are left behind", R"({"name": "t", "type": "custom", "extra": true})",
       R"({"type": "function", "name": "t", "description": null, "parameters": null})"},
      {"no name", R"({"description": "d", "inputSchema": {}})", ""},
      {"name not a text", R"({"name": 7, "description": "d"})", ""},
      {"not an object", R"(["t"])", ""},
      {"null", "null", ""},
  };
  for (const Case& c : cases) {
    // The empty optional means the element is dropped, not that the call failed; the rows with no
    // name or a numeric name expect it.
    std::optional<json> converted = to_function_shape(json::parse(c.tool));
    if (*c.function == '\0') {
      EXPECT_FALSE(converted.has_value()) << c.name;
    } else {
      // The assertion must come before the dereference below, as reading an empty optional is
      // undefined.
      ASSERT_TRUE(converted.has_value()) << c.name;
      EXPECT_EQ(*converted, json::parse(c.function)) << c.name;
    }
  }

  // After the made-up cases, the real entries: each must convert, and its argument schema must
  // come through unchanged under the name `parameters`.
  for (const json& tool : builtin_tool_catalogue()) {
    std::optional<json> converted = to_function_shape(tool);
    ASSERT_TRUE(converted.has_value());
    EXPECT_EQ(converted->at("parameters"), tool.at("inputSchema"));
  }
}

// ---- Agreement with the argument records ------------------------------------------------------------------------

template <class T> struct is_vector : std::false_type {};
// This specialisation matches a vector with the default allocator. The traits let kind_shape
// choose a branch while compiling, without needing a value of the type.
template <class T> struct is_vector<std::vector<T>> : std::true_type {};
template <class T> struct is_map : std::false_type {};
// Maps are told apart from records because their keys are open: they can be described only as an
// object, without a list of properties.
template <class K, class V> struct is_map<std::map<K, V>> : std::true_type {};
template <class T> struct unwrap_optional { using type = T; };
// Removes one optional layer, so an optional number and a plain number are described by the same
// kind. Whether the key may be left out is decided separately in record_shape.
template <class T> struct unwrap_optional<std::optional<T>> { using type = T; };

// Declared ahead because the two templates call each other: a record with a list of edit records
// goes from record_shape to kind_shape for the list and back to record_shape for its element.
template <class T> json record_shape();

// The schema a reader's value kind corresponds to, without descriptions, enumerations or defaults.
template <class M> json kind_shape() {
  // The order of the branches matters: bool is an arithmetic type in C++, so it has to be tested
  // before the numbers or it would be described as `number`. The closing static_assert depends on
  // M, so it fires only for a kind that none of the branches takes.
  if constexpr (std::is_same_v<M, std::string>)
    return {{"type", "string"}};
  else if constexpr (std::is_same_v<M, bool>)
    return {{"type", "boolean"}};
  else if constexpr (std::is_arithmetic_v<M>)
    return {{"type", "number"}};
  else if constexpr (is_vector<M>::value)
    return {{"type", "array"}, {"items", kind_shape<typename M::value_type>()}};
  else if constexpr (is_map<M>::value)
    return {{"type", "object"}};
  else if constexpr (morvane::json::RecordType<M>)
    return record_shape<M>();
  else
    static_assert(sizeof(M) == 0, "a value kind the catalogue cannot describe");
}

// A record as the catalogue would describe it: its keys with their kinds, and the keys its reader requires
// (present and not null: neither optional nor defaulted), sorted.
template <class T> json record_shape() {
  // Both start as explicit empty containers. A default json is null, so a record without fields,
  // compared with a tool such as get_system_info, would otherwise not equal the catalogue's empty
  // object and list.
  json properties = json::object();
  json required = json::array();
  // Unpacks the record's field tuple and calls `add` once for each field, so the shape comes from
  // the same field list that the record declares for reading.
  std::apply(
      [&](const auto&... fields) {
        // For a record without fields the pack is empty and `add` is never called; the attribute
        // keeps that from raising an unused-variable warning.
        [[maybe_unused]] auto add = [&](const auto& field) {
          using Member = typename std::decay_t<decltype(field)>::member_type;
          // The key is taken as the JSON spells it, not from the C++ member name, which is what
          // lets `searchPath` be compared exactly.
          properties[std::string(field.key)] = kind_shape<typename unwrap_optional<Member>::type>();
          if (!morvane::json::is_optional<Member>::value && !field.is_defaulted)
            required.push_back(std::string(field.key));
        };
        (add(fields), ...);
      },
      T::json_fields());
  // JSON arrays compare by position. Sorting here and in catalogue_shape makes the comparison one
  // of sets, so fields may be declared in another order than the catalogue lists them.
  std::sort(required.begin(), required.end());
  return {{"type", "object"}, {"properties", properties}, {"required", required}};
}

// The same view of a catalogue schema: descriptions, enumerations, defaults and the value schema of maps dropped,
// required keys sorted and an absent list read as empty.
json catalogue_shape(const json& schema) {
  // Builds a new object from the parts worth comparing, so anything not copied here is ignored.
  // For write_file the result holds type object, `path` and `content` as strings, and the required
  // list `content`, `path`.
  json shape = {{"type", schema.at("type")}};
  if (schema.contains("items"))
    shape["items"] = catalogue_shape(schema.at("items"));
  // An object without properties keeps only its type. That is what kind_shape gives for a map, so
  // http_request.headers can match although its value schema is dropped.
  if (schema.contains("properties")) {
    json properties = json::object();
    for (const auto& [key, value] : schema.at("properties").items())
      properties[key] = catalogue_shape(value);
    // With an absent list read as empty, save_as, which has no required list, matches a record
    // whose keys are all optional or defaulted.
    json required = schema.value("required", json::array());
    std::sort(required.begin(), required.end());
    shape["properties"] = properties;
    shape["required"] = required;
  }
  return shape;
}

using morvane::Result;

// Discards the record and keeps only success or the error, so readers of different record types
// share one signature and fit into the same table.
template <class T> Result<void> read_as_tool_call(const json& args, std::string_view tool) {
  auto record = morvane::commands::tool_executor::deserialize_args<T>(args, tool);
  if (!record)
    return tl::unexpected(record.error());
  return {};
}

// The spawn reads its own arguments, not through the tool executor's reader.
Result<void> read_spawn(const json& args, std::string_view) {
  // The tool name is accepted but left unnamed, so that this function has the same signature as
  // read_as_tool_call.
  auto record = morvane::commands::sub_agent::read_spawn_sub_agent_args(args);
  if (!record)
    return tl::unexpected(record.error());
  return {};
}

// Ties a tool to two views of its reader: what the record declares and what the reader accepts
// when it runs. The name is a view, so it must refer to text that outlives the row; string
// literals do.
struct RecordCase {
  std::string_view tool;
  json (*shape)();
  Result<void> (*read)(const json& args, std::string_view tool);
};

// Takes both functions from the same T, so a row cannot compare the shape of one record and then
// read calls with another.
template <class T> RecordCase read_by(std::string_view tool) {
  return {tool, &record_shape<T>, &read_as_tool_call<T>};
}

// Every catalogue tool whose arguments are read into a record, with that record.
std::vector<RecordCase> record_cases() {
  namespace fs = morvane::commands::filesystem;
  namespace sys = morvane::commands::system;
  using morvane::commands::sub_agent::SpawnSubAgentArgs;
  // A new tool that is read strictly into a record gets one row here and is then covered by both
  // tests that use the list. The spawn row is written out because its reader is a function of its
  // own, while its shape still comes from the record.
  return {
      read_by<fs::ListDirectoryArgs>("list_directory"),
      read_by<fs::ReadFileArgs>("read_file"),
      read_by<fs::WriteFileArgs>("write_file"),
      read_by<fs::PatchFileArgs>("patch_file"),
      read_by<fs::PatchFileByLineArgs>("patch_file_by_line"),
      read_by<fs::BulkPatchArgs>("bulk_patch_file"),
      read_by<fs::DeleteFileArgs>("delete_file"),
      read_by<fs::CreateDirectoryArgs>("create_directory"),
      read_by<fs::MoveFileArgs>("move_file"),
      read_by<fs::GetFileMetadataArgs>("get_file_metadata"),
      read_by<fs::CountLinesArgs>("count_lines"),
      read_by<fs::TailFileArgs>("tail_file"),
      read_by<fs::AppendToFileArgs>("append_to_file"),
      read_by<fs::SaveAsArgs>("save_as"),
      read_by<sys::ExecuteCommandArgs>("execute_command"),
      read_by<sys::ExecutePythonArgs>("execute_python"),
      read_by<sys::ReadSavedPythonArgs>("read_saved_python"),
      read_by<sys::ListSavedPythonArgs>("list_saved_python"),
      read_by<sys::PatchSavedPythonArgs>("patch_saved_python"),
      read_by<sys::DeleteSavedPythonArgs>("delete_saved_python"),
      read_by<fs::SearchFilesArgs>("search_files"),
      read_by<fs::FindFilesArgs>("find_files"),
      read_by<morvane::tools::FetchUrlArgs>("fetch_url"),
      read_by<sys::GetSystemInfoArgs>("get_system_info"),
      read_by<sys::HttpRequestArgs>("http_request"),
      {"sub_agent_spawn", &record_shape<SpawnSubAgentArgs>, &read_spawn},
      read_by<sys::SqlQueryArgs>("sql_query"),
      read_by<sys::RunTestsArgs>("run_tests"),
      read_by<sys::NpmInstallArgs>("npm_install"),
      read_by<sys::GetEnvVarArgs>("get_env_var"),
      read_by<sys::SaveMemoryArgs>("save_memory"),
      read_by<sys::RecallMemoryArgs>("recall_memory"),
      read_by<sys::DeleteMemoryArgs>("delete_memory"),
      read_by<sys::LintArgs>("lint"),
      read_by<sys::NotifyArgs>("notify"),
      read_by<sys::DiffFilesArgs>("diff_files"),
  };
}

TEST(ToolCatalogueRecords, ArgumentNamesKindsAndRequiredKeysAreThoseOfTheReaders) {
  for (const RecordCase& c : record_cases()) {
    SCOPED_TRACE(std::string(c.tool));
    const json* tool = find_tool(c.tool);
    ASSERT_NE(tool, nullptr);
    // A copy that can be changed, because call_id is taken out next. Only `properties` is trimmed:
    // a record that required call_id would still list it under `required` and fail the comparison.
    json reader = c.shape();
    // The call id is set by the agent loop on every call, never by the model, so the schema leaves it out.
    reader["properties"].erase("call_id");
    // One comparison covers names, kinds and required keys at every depth. Enumerations, defaults
    // and descriptions are not part of it; the catalogue tests above fix those.
    EXPECT_EQ(catalogue_shape(tool->at("inputSchema")), reader);
  }
}

// A record read leniently never refuses a call, so the catalogue cannot show a wrong key by a refusal: a key spelled
// otherwise than the catalogue's would be read as absent on every call. Its keys and kinds are the catalogue's.
TEST(ToolCatalogueRecords, LenientRecordsReadTheCataloguesKeysAsTheirKinds) {
  namespace sys = morvane::commands::system;
  // The readers themselves are not called here, so a row needs only the tool name and the function
  // that gives the record's shape.
  const std::vector<std::pair<std::string_view, json (*)()>> cases = {
      {"npm_list", &record_shape<sys::NpmListArgs>},
      {"list_env_vars", &record_shape<sys::ListEnvVarsArgs>},
      {"code_metrics", &record_shape<sys::CodeMetricsArgs>},
      {"port_check", &record_shape<sys::PortCheckArgs>},
      {"process_list", &record_shape<sys::ProcessListArgs>},
      {"kill_process", &record_shape<sys::KillProcessArgs>},
      {"get_app_memory_stats", &record_shape<sys::GetAppMemoryStatsArgs>},
      {"open", &record_shape<sys::OpenArgs>},
      {"list_memory", &record_shape<sys::ListMemoryArgs>},
  };
  for (const auto& [name, shape] : cases) {
    SCOPED_TRACE(std::string(name));
    const json* tool = find_tool(name);
    ASSERT_NE(tool, nullptr);
    // Only the properties are compared. The catalogue requires `port` for port_check and `pid` for
    // kill_process, but a lenient record need not, so the required lists may differ. Nothing is
    // erased first, so a record that declared an additional key would fail.
    EXPECT_EQ(catalogue_shape(tool->at("inputSchema")).at("properties"), shape().at("properties"));
  }
}

// A value of the schema's type, as a model might send it: the first allowed text of an enumeration, one element
// in a list, every property of an object.
json sample(const json& schema) {
  // Enumerations must be handled first: their type is `string`, and the general text at the end is
  // not one of the allowed values. For http_request.method this gives "GET".
  if (schema.contains("enum"))
    return schema.at("enum").at(0);
  const std::string type = schema.value("type", "");
  if (type == "number")
    return 3;
  if (type == "boolean")
    return true;
  // One element is enough to make the reader go into the element type. For patch_file_by_line the
  // list becomes one edit with line_number 3 and the text "sample" for the hash and the content.
  if (type == "array")
    return json::array({sample(schema.at("items"))});
  // Three cases: listed properties are all filled, a map with a value schema gets one made-up key,
  // as in {"X-Sample": "sample"} for the HTTP headers, and an object with neither stays empty.
  if (type == "object") {
    json value = json::object();
    if (schema.contains("properties"))
      for (const auto& [key, property] : schema.at("properties").items())
        value[key] = sample(property);
    else if (schema.contains("additionalProperties") && schema.at("additionalProperties").is_object())
      value["X-Sample"] = sample(schema.at("additionalProperties"));
    return value;
  }
  // Reached for plain strings, and also for a type not handled above.
  return "sample";
}

// Tries each reader in three ways: with every argument, with the required ones only, and with each
// required one left out in turn. The shape comparison looks at declarations; this test shows that
// the reader acts on them.
TEST(ToolCatalogueRecords, CallsWrittenToTheSchemaReadAndEachRequiredKeyIsNeeded) {
  for (const RecordCase& c : record_cases()) {
    SCOPED_TRACE(std::string(c.tool));
    const json* tool = find_tool(c.tool);
    ASSERT_NE(tool, nullptr);
    const json& schema = tool->at("inputSchema");
    // Holds every argument, optional ones included, so a schema type that the reader refuses shows
    // up in the first read.
    const json full = sample(schema);
    Result<void> read = c.read(full, c.tool);
    EXPECT_TRUE(read.has_value()) << full.dump() << ": " << (read ? "" : read.error().message);

    // Built from the values of `full`, so a failure of this read is due to the keys left out and
    // not to other values. A tool without required keys is read with an empty object.
    json minimal = json::object();
    for (const auto& key : schema.value("required", json::array()))
      minimal[key.get<std::string>()] = full.at(key.get<std::string>());
    read = c.read(minimal, c.tool);
    EXPECT_TRUE(read.has_value()) << minimal.dump() << ": " << (read ? "" : read.error().message);

    for (const auto& key : schema.value("required", json::array())) {
      // Starts again from `minimal` each time, so exactly one key is absent. For write_file the
      // loop reads once without `path` and once without `content`.
      json lacking = minimal;
      lacking.erase(key.get<std::string>());
      read = c.read(lacking, c.tool);
      // This has to be an assertion: the next line asks for the error, which a successful result
      // does not hold.
      ASSERT_FALSE(read.has_value()) << "reads without " << key;
      // The message must name the absent key, since a call refused for some other reason would
      // otherwise pass as proof that the key is needed.
      EXPECT_NE(read.error().message.find(key.get<std::string>()), std::string::npos) << read.error().message;
    }
  }
}

} // namespace
