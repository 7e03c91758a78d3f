/*
 * Converts between the JSON elements of a stored answer and the typed parts, thoughts and
 * boundaries. Reading looks for the key of each alternative's first field, or its alias, and
 * passes a matching element to the lenient reader; writing sends each record through its field
 * table into a value tree. The kind texts come from the same tables, so a change to a first field
 * there alters reading, writing and kind lookup together.
 */
#include "storage/stored_part.hpp"

#include <utility>

#include "json/lenient.hpp"
#include "json/write.hpp"

namespace morvane::database {

namespace {

// The field that tells alternative `T` apart: its first, whose key only it has. Held by value: the table is a
// temporary.
template <class T> auto kind_field() {
  // The order of json_fields() matters here: with "id" moved to the front of FunctionCall, any
  // result carrying an "id" would be taken for a call.
  return std::get<0>(T::json_fields());
}

template <class T> std::string_view kind_key() {
  return kind_field<T>().key;
}

// The alternative's own key and its alias, for telling the kind of an element.
template <class T> bool holds_kind(const nlohmann::json& element) {
  const auto kind = kind_field<T>();
  // Without the emptiness test, a field that has no alias would match an element with a member
  // named "".
  return element.contains(kind.key) || (!kind.alias_key.empty() && element.contains(kind.alias_key));
}

template <class T> std::optional<StoredPart> read_if_kind(const nlohmann::json& element) {
  if (!holds_kind<T>(element))
    return std::nullopt;
  return StoredPart(json::read_lenient<T>(element));
}

// A record written as a value tree: the keys in ascending order, as the answer has always stored them.
template <class T> nlohmann::json tree_of(const T& record) {
  return nlohmann::json(json::to_json(record));
}

template <class T> void append_all(std::vector<T>& into, std::vector<T>&& more) {
  into.insert(into.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

} // namespace

void StepRecords::append(StepRecords&& more) {
  append_all(parts, std::move(more.parts));
  append_all(thoughts, std::move(more.thoughts));
  append_all(text_boundaries, std::move(more.text_boundaries));
}

std::optional<StoredPart> read_stored_part(const nlohmann::json& element) {
  if (!element.is_object())
    return std::nullopt;
  // The first match wins, so an element with both "functionCall" and "functionResponse" gives only
  // the call here; read_stored_parts gives both.
  if (auto call = read_if_kind<FunctionCall>(element))
    return call;
  if (auto response = read_if_kind<FunctionResponse>(element))
    return response;
  return read_if_kind<UserInterjection>(element);
}

std::vector<StoredPart> read_stored_parts(const nlohmann::json& element) {
  std::vector<StoredPart> parts;
  if (!element.is_object())
    return parts;
  // The elements of a braced list are const, so `part` is a copy, and the move below takes from
  // that copy.
  for (auto part : {read_if_kind<FunctionCall>(element), read_if_kind<FunctionResponse>(element),
                    read_if_kind<UserInterjection>(element)})
    if (part)
      parts.push_back(std::move(*part));
  return parts;
}

std::string_view part_kind(const StoredPart& part) {
  return std::visit([](const auto& alternative) { return kind_key<std::decay_t<decltype(alternative)>>(); }, part);
}

std::optional<StoredPart> part_of_kind(std::string_view kind) {
  // Only the main key is compared: "functionCall" gives an empty call, while the alias
  // "function_call" gives none, although reading an element accepts it.
  if (kind == kind_key<FunctionCall>())
    return StoredPart(FunctionCall{});
  if (kind == kind_key<FunctionResponse>())
    return StoredPart(FunctionResponse{});
  if (kind == kind_key<UserInterjection>())
    return StoredPart(UserInterjection{});
  return std::nullopt;
}

nlohmann::json to_stored_json(const FunctionCallBody& call) {
  return tree_of(call);
}

nlohmann::json to_stored_json(const FunctionResponseBody& response) {
  return tree_of(response);
}

nlohmann::json to_stored_json(const StoredPart& part) {
  return std::visit([](const auto& alternative) { return tree_of(alternative); }, part);
}

nlohmann::json to_stored_json(const Thought& thought) {
  return tree_of(thought);
}

nlohmann::json to_stored_json(const TextBoundary& boundary) {
  return tree_of(boundary);
}

nlohmann::json to_stored_json(const StepRecords& records) {
  // Starts as an object so that empty records come out as {} and not as null. With one thought and
  // nothing else the result holds "thoughts" alone.
  nlohmann::json out = nlohmann::json::object();
  const auto add = [&](const auto& list, const char* key) {
    if (list.empty())
      return;
    auto& array = out[key] = nlohmann::json::array();
    for (const auto& record : list)
      array.push_back(to_stored_json(record));
  };
  add(records.parts, "parts");
  add(records.thoughts, "thoughts");
  add(records.text_boundaries, "textBoundaries");
  return out;
}

std::optional<std::string> answered_call_id(const FunctionResponse& response) {
  // Presence decides, not content: an `id` of "" ends the search and is returned.
  if (response.id)
    return response.id;
  if (!response.response)
    return std::nullopt;
  return response.response->id ? response.response->id : response.response->call_id;
}

} // namespace morvane::database
