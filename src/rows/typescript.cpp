#include "rows/typescript.hpp"

#include <algorithm>

namespace morvane::rows {

std::string typescript_name(std::string_view json_name) {
  std::string name;
  for (char c : json_name) {
    bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (word)
      name += c;
    else if (name.empty() || name.back() != '_')
      name += '_';
  }
  return name;
}

namespace {

struct Key {
  std::vector<std::string> types; // one per parameter under the key: the value must satisfy each
  bool required = false;
};

} // namespace

std::string describe_typescript(std::span<const CommandEntry> table, std::span<const EventEntry> events) {
  TypeScriptTypes types;
  std::vector<const CommandEntry*> rows;
  for (const auto& entry : table)
    rows.push_back(&entry);
  std::sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) { return a->name < b->name; });

  std::string commands = "export interface CommandArgs {\n";
  for (const auto* entry : rows) {
    // Keys in reading order; a key read by two parameters (a record and its key fields) takes both types.
    std::vector<std::pair<std::string_view, Key>> keys;
    for (const auto& param : entry->params) {
      if (!param.typescript)
        continue;
      auto found = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.first == param.key; });
      if (found == keys.end())
        found = keys.insert(keys.end(), {param.key, Key{}});
      found->second.types.push_back(param.typescript(types) + (param.optional ? " | null" : ""));
      found->second.required = found->second.required || !param.optional;
    }
    if (keys.empty()) {
      commands += "  \"" + std::string(entry->name) + "\": Record<string, never>;\n";
      continue;
    }
    commands += "  \"" + std::string(entry->name) + "\": {";
    for (const auto& [key, about] : keys) {
      std::string type;
      for (const auto& one : about.types)
        type += (type.empty() ? "" : " & ") + (about.types.size() > 1 ? "(" + one + ")" : one);
      commands += " \"" + std::string(key) + "\"" + (about.required ? ": " : "?: ") + type + ";";
    }
    commands += " };\n";
  }
  commands += "}\n\nexport interface CommandAnswers {\n";
  // A row without an answer type (a pending one) never answers with a value.
  for (const auto* entry : rows)
    commands += "  \"" + std::string(entry->name) +
                "\": " + (entry->answer_typescript ? entry->answer_typescript(types) : "never") + ";\n";
  commands += "}\n\nexport interface EventPayloads {\n";
  std::vector<const EventEntry*> sent;
  for (const auto& event : events)
    sent.push_back(&event);
  std::sort(sent.begin(), sent.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
  for (const auto* event : sent)
    commands += "  \"" + std::string(event->name) + "\": " + event->typescript(types) + ";\n";
  commands += "}\n";

  std::string out = "// Generated from the command table by `morvane --describe-commands`; do not edit.\n\n";
  for (const auto& [name, declaration] : types.declarations)
    out += declaration + "\n";
  return out + commands;
}

} // namespace morvane::rows
