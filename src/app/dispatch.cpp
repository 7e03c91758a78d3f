#include <algorithm>
#include <unordered_map>

#include "app/command_dsl.hpp"
#include "app/table_parts.hpp"
#include "core/runtime.hpp"

namespace morvane::app {

namespace dsl {

Error invalid_args(const shell::Invocation& call, std::string_view key, std::string_view detail) {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, call.name(), detail));
}

std::string missing_key(const shell::Invocation& call, std::string_view key) {
  return fmt::format("command {} missing required key {}", call.name(), key);
}

std::string bytes_payload(const shell::Invocation& call, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", call.name(), key);
}

const nlohmann::json* find_key(const shell::Invocation& call, std::string_view key) {
  const nlohmann::json& payload = call.json();
  if (!payload.is_object())
    return nullptr;
  auto found = payload.find(key);
  return found == payload.end() ? nullptr : &*found;
}

} // namespace dsl

namespace {

struct Table {
  std::vector<CommandEntry> rows;
  std::unordered_map<std::string_view, const CommandEntry*> by_name;
};

const Table& built_table() {
  static const Table built = [] {
    Table t;
    t.rows.reserve(200);
    table::add_storage_and_tree(t.rows);
    table::add_settings_providers_agent(t.rows);
    table::add_workspace_and_files(t.rows);
    table::add_system_and_git(t.rows);
    table::add_tasks_to_remote(t.rows);
    for (const auto& row : t.rows)
      t.by_name.emplace(row.name, &row);
    return t;
  }();
  return built;
}

// The version for the minimal interface page, which shows it; not a row of the table.
Result<std::string> app_version(shell::AppHandle app) {
  return app.info().version;
}

const CommandEntry& app_version_entry() {
  static const CommandEntry entry = dsl::command<&app_version>("app_version", Mode::sync, dsl::AppParam{});
  return entry;
}

} // namespace

std::span<const CommandEntry> command_table() {
  return built_table().rows;
}

const CommandEntry* find_command(std::string_view name) {
  const auto& by_name = built_table().by_name;
  if (auto found = by_name.find(name); found != by_name.end())
    return found->second;
  if (name == "app_version")
    return &app_version_entry();
  return nullptr;
}

void run_entry(const CommandEntry& entry, const shell::Invocation& call) {
  // A fatal error ends the command, not the caller's wait: the call is answered with the error's description.
  auto failure = run_guarded([&](const CancellationToken&) { entry.run(call); }, never_cancelled(), std::nullopt,
                             std::source_location::current());
  if (failure)
    call.reject(std::move(*failure));
}

bool invoke_handler(shell::Invocation call) {
  const CommandEntry* entry = find_command(call.name());
  if (!entry)
    return false;
  if (entry->mode == Mode::sync) {
    run_entry(*entry, call);
  } else {
    Runtime::global().spawn([entry, call = std::move(call)](const CancellationToken&) { run_entry(*entry, call); });
  }
  return true;
}

} // namespace morvane::app
