#include "llm/agent_event.hpp"

#include <cmath>
#include <string>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "json/write.hpp"

namespace morvane::commands::response_handler {

namespace {

// The shell takes value trees; records are built in declaration order first and then carried over member by member.
nlohmann::json plain(const nlohmann::ordered_json& value) {
  switch (value.type()) {
  case nlohmann::ordered_json::value_t::object: {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, item] : value.items())
      object[key] = plain(item);
    return object;
  }
  case nlohmann::ordered_json::value_t::array: {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& item : value)
      array.push_back(plain(item));
    return array;
  }
  case nlohmann::ordered_json::value_t::string:
    return value.get_ref<const std::string&>();
  case nlohmann::ordered_json::value_t::boolean:
    return value.get<bool>();
  case nlohmann::ordered_json::value_t::number_unsigned:
    return value.get<std::uint64_t>();
  case nlohmann::ordered_json::value_t::number_integer:
    return value.get<std::int64_t>();
  case nlohmann::ordered_json::value_t::number_float: {
    // As in the JSON text: an amount that is not finite is null.
    const double number = value.get<double>();
    return std::isfinite(number) ? nlohmann::json(number) : nlohmann::json(nullptr);
  }
  default:
    return nullptr;
  }
}

} // namespace

std::string AgentEvent::to_json_text() const {
  // Written in place into one buffer, sized for a streamed piece of text: this runs for every chunk of an answer.
  std::string text;
  text.reserve(256);
  text += "{\"type\":\"";
  text += type();
  text += "\",\"payload\":";
  json::detail::Writer writer(text, false);
  std::visit([&](const auto& payload) { json::detail::write_kind(writer, payload); },
             static_cast<const variant&>(*this));
  text += '}';
  return text;
}

std::string piece_event_text(PieceKind kind, std::string_view message_id, std::string_view text) {
  std::string line;
  write_piece_event(line, kind, message_id, text);
  return line;
}

void write_piece_event(std::string& line, PieceKind kind, std::string_view message_id, std::string_view text) {
  static_assert(std::is_same_v<std::variant_alternative_t<0, AgentEvent::variant>, agent_event::Thought> &&
                std::is_same_v<std::variant_alternative_t<1, AgentEvent::variant>, agent_event::Text>);
  const std::string_view type = AgentEvent::type_names[static_cast<std::size_t>(kind)];
  line.clear();
  // The fixed parts take 56 bytes at most; a little room is left for escapes.
  line.reserve(64 + message_id.size() + text.size() + text.size() / 8);
  line += "{\"type\":\"";
  line += type;
  line += "\",\"payload\":{\"message_id\":";
  // Every piece of a run carries its one message id: the thread keeps the last id with its written form.
  thread_local std::string last_id;
  thread_local std::string last_written;
  if (last_written.empty() || message_id != last_id) {
    last_written.clear();
    json::detail::Writer(last_written, false).string(message_id);
    last_id.assign(message_id);
  }
  line += last_written;
  line += ",\"text\":";
  json::detail::Writer(line, false).string(text);
  line += "}}";
}

nlohmann::json AgentEvent::to_value() const {
  nlohmann::json payload =
      std::visit([](const auto& fields) { return plain(json::to_json(fields)); }, static_cast<const variant&>(*this));
  return nlohmann::json{{"type", type()}, {"payload", std::move(payload)}};
}

} // namespace morvane::commands::response_handler
