#pragma once

// The records of a stored answer's steps: its parts (a message the user sent during the run, each tool call, each
// result), its thoughts by turn and the text boundaries before each turn's calls. Each is a plain struct with its
// field table; the tables hold the keys, so no reader or writer of an answer names them. Written, a record is the
// JSON the answer has always stored and handed out (keys in ascending order, as a value tree writes them); read, it
// takes what it can and refuses nothing, as readers of stored answers always have (json/lenient.hpp).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/record.hpp"

namespace morvane::database {

// A message the user sent while the run went on, taken into the answer after the model's turn `turn`.
struct UserInterjection {
  std::string text;
  std::optional<std::int64_t> turn;

  static constexpr std::string_view json_name = "UserInterjection";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("userInterjection", &UserInterjection::text),
                      field("turn", &UserInterjection::turn).skip_if_absent()};
  }
  friend bool operator==(const UserInterjection&, const UserInterjection&) = default;
};

// What a call asked for: the tool's name, its arguments as the model sent them (a text, or any value), and the
// reasoning details the answer came with, which a later request sends back with that turn. A member of another
// kind reads as absent; an absent one is not written.
struct FunctionCallBody {
  std::optional<nlohmann::json> args;
  std::optional<std::string> name;
  std::optional<nlohmann::json> reasoning_details;
  // Members of other writers, kept as they came.
  std::map<std::string, nlohmann::json> rest;

  static constexpr std::string_view json_name = "FunctionCallBody";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("args", &FunctionCallBody::args).skip_if_absent(),
                      field("name", &FunctionCallBody::name).skip_if_absent(),
                      field("reasoning_details", &FunctionCallBody::reasoning_details).skip_if_absent(),
                      morvane::json::remainder(&FunctionCallBody::rest)};
  }
  friend bool operator==(const FunctionCallBody&, const FunctionCallBody&) = default;
};

// One tool call of the model's turn `turn`, with the answer's text and thoughts up to it. A call whose body is not an
// object has none (written as null).
struct FunctionCall {
  std::optional<FunctionCallBody> call;
  // The arguments beside the body, where other writers put them (read only when the body has none).
  std::optional<nlohmann::json> arguments;
  std::optional<std::string> id;
  std::optional<std::string> text_snapshot;
  std::optional<nlohmann::json> thoughts_snapshot;
  std::optional<std::int64_t> turn;

  static constexpr std::string_view json_name = "FunctionCall";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("functionCall", &FunctionCall::call).alias("function_call"),
                      field("arguments", &FunctionCall::arguments).skip_if_absent(),
                      field("id", &FunctionCall::id).skip_if_absent(),
                      field("textSnapshot", &FunctionCall::text_snapshot).skip_if_absent(),
                      field("thoughtsSnapshot", &FunctionCall::thoughts_snapshot).skip_if_absent(),
                      field("turn", &FunctionCall::turn).skip_if_absent()};
  }
  friend bool operator==(const FunctionCall&, const FunctionCall&) = default;

  std::optional<std::string> name() const { return call ? call->name : std::nullopt; }
  // The arguments as the model sent them: the body's, else those beside it.
  std::optional<nlohmann::json> args() const { return call && call->args ? call->args : arguments; }
};

// What a call answered: the call's id (also under `call_id` in answers stored by other writers), the tool's name
// and the result as the model read it.
struct FunctionResponseBody {
  std::optional<std::string> id;
  std::optional<std::string> call_id;
  std::optional<std::string> name;
  std::optional<nlohmann::json> response;
  // Members of other writers, kept as they came.
  std::map<std::string, nlohmann::json> rest;

  static constexpr std::string_view json_name = "FunctionResponseBody";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("call_id", &FunctionResponseBody::call_id).skip_if_absent(),
                      field("id", &FunctionResponseBody::id).skip_if_absent(),
                      field("name", &FunctionResponseBody::name).skip_if_absent(),
                      field("response", &FunctionResponseBody::response).skip_if_absent(),
                      morvane::json::remainder(&FunctionResponseBody::rest)};
  }
  friend bool operator==(const FunctionResponseBody&, const FunctionResponseBody&) = default;
};

// The result of the call `id`. A result whose body is not an object has none (written as null).
struct FunctionResponse {
  std::optional<FunctionResponseBody> response;
  std::optional<std::string> id;
  std::optional<std::int64_t> turn;

  static constexpr std::string_view json_name = "FunctionResponse";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("functionResponse", &FunctionResponse::response).alias("function_response"),
                      field("id", &FunctionResponse::id).skip_if_absent(),
                      field("turn", &FunctionResponse::turn).skip_if_absent()};
  }
  friend bool operator==(const FunctionResponse&, const FunctionResponse&) = default;

  std::optional<std::string> name() const { return response ? response->name : std::nullopt; }
  // The result as the model read it.
  std::optional<nlohmann::json> result() const { return response ? response->response : std::nullopt; }
};

// One part of a stored answer. Its kind is the key of its first field, which only that alternative has.
struct StoredPart : std::variant<FunctionCall, FunctionResponse, UserInterjection> {
  using variant::variant;
  static constexpr std::string_view json_name = "StoredPart";
  static constexpr bool json_keyed = true;
};

// The model's reasoning in its turn `turn`.
struct Thought {
  std::optional<std::int64_t> turn;
  std::string text;

  static constexpr std::string_view json_name = "Thought";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("text", &Thought::text), field("turn", &Thought::turn).skip_if_absent()};
  }
  friend bool operator==(const Thought&, const Thought&) = default;
};

// Where the answer's text stood (`len` bytes of UTF-8) when its turn `turn` made its calls or met a user's message.
struct TextBoundary {
  std::int64_t turn = 0;
  std::int64_t len = 0;

  static constexpr std::string_view json_name = "TextBoundary";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("len", &TextBoundary::len), field("turn", &TextBoundary::turn)};
  }
  friend bool operator==(const TextBoundary&, const TextBoundary&) = default;
};

// A tool step as the page of an earlier version stored it with the answer (`toolCalls`): still read, no longer
// written.
struct PageToolCall {
  std::string id;
  std::string name;
  nlohmann::json args;
  std::optional<nlohmann::json> result;
  std::optional<std::string> result_display;
  std::optional<std::int64_t> turn;

  static constexpr std::string_view json_name = "PageToolCall";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("id", &PageToolCall::id),
                      field("name", &PageToolCall::name),
                      field("args", &PageToolCall::args),
                      field("result", &PageToolCall::result).skip_if_absent(),
                      field("resultDisplay", &PageToolCall::result_display).skip_if_absent(),
                      field("turn", &PageToolCall::turn).skip_if_absent()};
  }
};

// The members of a stored message's data that draw an answer, with their types: the core's records of its steps
// and text, and what the page keeps beside them (how long it thought, the turns of its thoughts, the steps an earlier
// version's page stored). For the interface's generated types: the message's data itself is kept as it came.
struct MessageMembers {
  std::optional<std::string> text;
  std::vector<StoredPart> parts;
  std::vector<Thought> thoughts;
  std::vector<TextBoundary> text_boundaries;
  std::optional<double> thinking_ms;
  std::vector<std::int64_t> thought_turns;
  std::vector<PageToolCall> tool_calls;
  std::optional<bool> refusal;
  std::optional<bool> cut_at_token_limit;
  std::optional<std::string> error;

  static constexpr std::string_view json_name = "MessageMembers";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("text", &MessageMembers::text),
                      field("parts", &MessageMembers::parts),
                      field("thoughts", &MessageMembers::thoughts),
                      field("textBoundaries", &MessageMembers::text_boundaries),
                      field("thinkingMs", &MessageMembers::thinking_ms),
                      field("thoughtTurns", &MessageMembers::thought_turns),
                      field("toolCalls", &MessageMembers::tool_calls),
                      field("refusal", &MessageMembers::refusal),
                      field("cutAtTokenLimit", &MessageMembers::cut_at_token_limit),
                      field("error", &MessageMembers::error)};
  }
};

// What a run adds to its stored answer at one step.
struct StepRecords {
  std::vector<StoredPart> parts;
  std::vector<Thought> thoughts;
  std::vector<TextBoundary> text_boundaries;

  bool empty() const { return parts.empty() && thoughts.empty() && text_boundaries.empty(); }
  // Appends `more`'s records after these.
  void append(StepRecords&& more);
};

// The part `element` holds, by the one kind key it has (a call's before a result's before a user's message); none
// for an element that is not an object or has none of them.
std::optional<StoredPart> read_stored_part(const nlohmann::json& element);
// Every part `element` holds, in that order: an element of another writer may hold a call and its result together.
std::vector<StoredPart> read_stored_parts(const nlohmann::json& element);
// The kind a part is stored under: the key of its alternative's first field ("functionCall", …).
std::string_view part_kind(const StoredPart& part);
// An empty part of the kind stored as `kind`; none for any other text.
std::optional<StoredPart> part_of_kind(std::string_view kind);

// The records as the answer stores and hands them out.
nlohmann::json to_stored_json(const StoredPart& part);
nlohmann::json to_stored_json(const Thought& thought);
nlohmann::json to_stored_json(const TextBoundary& boundary);
nlohmann::json to_stored_json(const FunctionCallBody& call);
nlohmann::json to_stored_json(const FunctionResponseBody& response);
// {"parts", "thoughts", "textBoundaries"}, each when not empty.
nlohmann::json to_stored_json(const StepRecords& records);

// The call id a result answers: its own `id`, else its body's `id`, else its body's `call_id`.
std::optional<std::string> answered_call_id(const FunctionResponse& response);

} // namespace morvane::database
