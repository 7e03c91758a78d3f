#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "shell/app_handle.hpp"

namespace morvane::shell {

// The prefix of a channel reference text; a reference reads "__CHANNEL__:<id>" with a decimal id.
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

using Bytes = std::vector<std::uint8_t>;

// The id of a channel reference, or "invalid channel value `{}`, expected a string in the
// `__CHANNEL__:ID` format".
Result<std::uint32_t> parse_channel_reference(std::string_view reference);

// A stream of messages back to the interface of one window. Copies send on the same channel.
class Channel {
public:
  Channel() = default;
  std::uint32_t id() const { return id_; }
  const std::string& window() const { return window_; }
  // Queues the message and returns at once; false when the window or the application is gone.
  bool send(const nlohmann::json& message) const;

private:
  friend class Invocation;
  Channel(std::weak_ptr<detail::AppCore> core, std::string window, std::uint32_t id)
      : core_(std::move(core)), window_(std::move(window)), id_(id) {}
  std::weak_ptr<detail::AppCore> core_;
  std::string window_;
  std::uint32_t id_ = 0;
};

// The outcome a call is answered with: success with a JSON value, or failure with a text. Both travel as JSON text,
// written once by the answering side: a value written by the record writer keeps its fields in declaration order,
// which a value tree (keys in ascending order) would lose.
struct Answer {
  bool ok = false;
  // One complete JSON value; on failure, a JSON string.
  std::shared_ptr<const std::string> text;

  // The value read back from `text`; null when there is none.
  nlohmann::json value() const;
};

// Answers one call exactly once. Copies share the slot: the first answer wins, later ones are ignored (and
// report false). When the last copy goes away unanswered, the call fails with
// "command `<name>` ended without an answer", so no caller waits forever.
class AnswerSlot {
public:
  AnswerSlot() = default;
  // `deliver` takes the one answer; the shell implementation decides where it goes and on which thread.
  AnswerSlot(std::string command, std::function<void(Answer)> deliver);

  bool resolve(const nlohmann::json& value) const;
  // Success with a value already written as JSON text; the text must be one complete JSON value and goes to the
  // interface byte for byte.
  bool resolve_text(std::string json_text) const;
  bool reject(std::string text) const;
  bool answered() const;

  struct State;

private:
  std::shared_ptr<State> state_;
};

// A JSON payload still as the text it came in: `text` holds it from `offset` on, `size` bytes long.
struct PayloadText {
  std::string text;
  std::size_t offset = 0;
  std::size_t size = 0;

  std::string_view value() const { return std::string_view(text).substr(offset, size); }
};

// One command call from an interface. Cheap to copy; the copies share the payload and the answer slot.
class Invocation {
public:
  // For shell implementations.
  static Invocation make(AppHandle app, std::string name, std::string window, nlohmann::json payload, AnswerSlot slot);
  // A JSON payload left as its text, one complete value that json::validate passed (a whole line of input may hold
  // it, so it is not copied out): json() reads it into a value tree when first looked at, and a command that reads
  // its large argument a part at a time takes the text instead (take_payload_text).
  static Invocation make_text(AppHandle app, std::string name, std::string window, PayloadText payload,
                              AnswerSlot slot);
  static Invocation make_bytes(AppHandle app, std::string name, std::string window, Bytes payload, AnswerSlot slot);

  const std::string& name() const;
  // The label of the calling window.
  const std::string& window() const;
  const AppHandle& app() const;

  bool is_bytes() const;
  // The JSON payload; null when the call carried bytes. A payload that came as text is read into a tree here, the
  // first time, and its text let go of.
  const nlohmann::json& json() const;
  // The raw payload; empty when the call carried JSON.
  const Bytes& bytes() const;
  // Lets go of the JSON payload once the arguments have been read from it (json() is null after): the handler works
  // on values of its own, and a whole chat's payload would otherwise be held until the command ends. Only the task
  // running the call may use it.
  void release_payload() const;
  // The JSON payload for the task running the call to take a large argument out of (json::take_value) instead of
  // copying it; what was taken is gone from json() too.
  nlohmann::json& payload_to_take() const;
  // The payload's text, taken, when it came as text and json() has not read it yet (json() is null after); nothing
  // otherwise. Only the task running the call may use it.
  std::optional<PayloadText> take_payload_text() const;

  const AnswerSlot& answer() const;
  // Once a data reset has begun removing the data, any call but the reset answers with the text that says so
  // (shell/data_reset.hpp): its outcome, success or failure, is about data that is going away.
  bool resolve(const nlohmann::json& value) const;
  bool resolve_text(std::string json_text) const;
  bool reject(std::string text) const;

  // A channel back to the calling window, from a channel reference text.
  Result<Channel> channel(std::string_view reference) const;

  // The registered object of type T, or "state not registered for key `<key>` on command `<name>`".
  template <class T> Result<std::shared_ptr<T>> state(std::string_view key) const {
    auto object = app().template try_state<T>();
    if (!object)
      return tl::unexpected<Error>(state_not_registered(key));
    return object;
  }

  struct Data;

private:
  Error state_not_registered(std::string_view key) const;
  // True when a data reset has begun and this call is not the reset itself.
  bool cut_off_by_reset() const;
  std::shared_ptr<const Data> data_;
};

} // namespace morvane::shell
