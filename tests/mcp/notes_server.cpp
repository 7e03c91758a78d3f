// A small MCP server over standard input and output, for the tests of the client's result cache: a store of notes
// kept in memory, and tools that read and change it, some declaring `readOnlyHint` and some declaring nothing, with
// names that read like reads.
//   read_note {name}          readOnlyHint true: answers the note and how often reads reached it
//   write_note {name, text}   no annotations: changes the store
//   note_names                readOnlyHint true: the names, in order
//   tidy_notes                readOnlyHint true, idempotentHint true: changes nothing
//   get_ticket                readOnlyHint false: hands out the next number
//   fetch_and_clear {name}    readOnlyHint false: answers the note and removes it
//   get_next_job              no annotations: hands out the next job
//   fetch_unread              no annotations: answers how many writes came since it last answered, and forgets them
//   read_text {path}          readOnlyHint true: the file's text as on disk
// One JSON-RPC message a line, as the stdio transport frames them.

#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

json tool(const std::string& name, const json& properties, const json& annotations = nullptr) {
  json schema{{"type", "object"}, {"properties", properties}};
  json described{{"name", name}, {"description", "The notes server's " + name}, {"inputSchema", schema}};
  if (!annotations.is_null())
    described["annotations"] = annotations;
  return described;
}

json text_result(const std::string& text) {
  return {{"content", json::array({{{"type", "text"}, {"text", text}}})}, {"isError", false}};
}

void send_error(const json& id, int code, const std::string& message) {
  std::cout << json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}}.dump()
            << std::endl;
}

} // namespace

int main() {
  std::map<std::string, std::string> notes{{"plan", "draft"}};
  int reads = 0;
  int tickets = 0;
  int jobs = 0;
  int unread = 0;
  const json name_only{{"name", {{"type", "string"}}}};
  const json tools = json::array({
      tool("read_note", name_only, {{"readOnlyHint", true}}),
      tool("write_note", {{"name", {{"type", "string"}}}, {"text", {{"type", "string"}}}}),
      tool("note_names", json::object(), {{"readOnlyHint", true}}),
      tool("tidy_notes", json::object(), {{"readOnlyHint", true}, {"idempotentHint", true}}),
      tool("get_ticket", json::object(), {{"readOnlyHint", false}}),
      tool("fetch_and_clear", name_only, {{"readOnlyHint", false}}),
      tool("get_next_job", json::object()),
      tool("fetch_unread", json::object()),
      tool("read_text", {{"path", {{"type", "string"}}}}, {{"readOnlyHint", true}}),
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    const json message = json::parse(line, nullptr, false);
    if (!message.is_object() || !message.contains("id") || !message.contains("method"))
      continue; // notifications and answers need no reply
    const std::string method = message["method"];
    const json params = message.value("params", json::object());
    json result;
    if (method == "initialize") {
      result = {{"protocolVersion", params.value("protocolVersion", "2025-06-18")},
                {"capabilities", {{"tools", json::object()}}},
                {"serverInfo", {{"name", "notes"}, {"version", "1.0.0"}}}};
    } else if (method == "tools/list") {
      result = {{"tools", tools}};
    } else if (method == "tools/call") {
      const std::string name = params.value("name", "");
      const json args = params.value("arguments", json::object());
      const std::string note = args.value("name", "");
      if (name == "read_note") {
        ++reads;
        auto found = notes.find(note);
        result =
            text_result((found == notes.end() ? "(no note)" : found->second) + " [read " + std::to_string(reads) + "]");
      } else if (name == "write_note") {
        notes[note] = args.value("text", "");
        ++unread;
        result = text_result("saved " + note);
      } else if (name == "note_names") {
        std::string names;
        for (const auto& [key, value] : notes)
          names += (names.empty() ? "" : ",") + key;
        result = text_result(names);
      } else if (name == "tidy_notes") {
        result = text_result("tidy");
      } else if (name == "get_ticket") {
        result = text_result("ticket " + std::to_string(++tickets));
      } else if (name == "fetch_and_clear") {
        auto found = notes.find(note);
        result = text_result(found == notes.end() ? "(no note)" : found->second);
        if (found != notes.end())
          notes.erase(found);
      } else if (name == "get_next_job") {
        result = text_result("job " + std::to_string(++jobs));
      } else if (name == "fetch_unread") {
        result = text_result("unread " + std::to_string(unread));
        unread = 0;
      } else if (name == "read_text") {
        std::ifstream file(args.value("path", ""), std::ios::binary);
        result = text_result(file ? std::string(std::istreambuf_iterator<char>(file), {}) : std::string("(no file)"));
      } else {
        send_error(message["id"], -32602, "unknown tool " + name);
        continue;
      }
    } else if (method == "ping") {
      result = json::object();
    } else {
      send_error(message["id"], -32601, "no method " + method);
      continue;
    }
    std::cout << json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump() << std::endl;
  }
  return 0;
}
