/*
 * Carries a command call from an interface to its handler and brings one answer back. Copies of an
 * invocation share its data, and through the slot a state whose atomic flag lets a single answer
 * pass even when threads compete. If the last holder of that state goes away first, its destructor
 * answers with a failure. A payload that came as text becomes a tree on first access, unless a
 * handler takes the text before that. Answers given through the invocation are first checked
 * against a data reset, which turns them into rejections.
 */
#include "shell/invocation.hpp"

#include <atomic>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "shell/app_core.hpp"
#include "shell/data_reset.hpp"
#include "json/parse.hpp"

namespace morvane::shell {

Result<std::uint32_t> parse_channel_reference(std::string_view reference) {
  auto invalid = [&] {
    return fail("invalid channel value `{}`, expected a string in the `{}ID` format", reference, kChannelPrefix);
  };
  if (!reference.starts_with(kChannelPrefix))
    return invalid();
  std::string_view digits = reference.substr(kChannelPrefix.size());
  if (digits.empty())
    return invalid();
  // Checking each character keeps out signs and spaces: `__CHANNEL__:42` leaves `42` and passes,
  // `__CHANNEL__:+42` does not. Length is not limited here, so the parse below can still fail.
  for (char c : digits) {
    if (c < '0' || c > '9')
      return invalid();
  }
  auto id = parse_decimal<std::uint32_t>(digits);
  if (!id)
    return invalid();
  return *id;
}

bool Channel::send(const nlohmann::json& message) const {
  // Holding the core for the length of the send keeps it from ending midway. A default-made
  // channel has no core and reports false.
  auto core = core_.lock();
  return core && core->send_channel(window_, id_, message);
}

struct AnswerSlot::State {
  std::string command;
  std::function<void(Answer)> deliver;
  std::atomic<bool> answered{false};

  bool answer(Answer outcome) {
    // The exchange sets the flag and returns its old value in one step, so only one of several
    // competing threads sees false. The flag is set before `deliver` runs, so answering again from
    // inside the delivery reports false too.
    if (answered.exchange(true))
      return false;
    if (deliver)
      deliver(std::move(outcome));
    return true;
  }

  // Runs when the last copy of the slot goes away, so `deliver` is then called on whichever thread
  // dropped it.
  ~State() {
    if (answered.load())
      return;
    try {
      answer(Answer{false, std::make_shared<const std::string>(
                               detail::dump_json(fmt::format("command `{}` ended without an answer", command)))});
    } catch (...) {
      // A destructor must not throw; the delivery failing here means the caller is gone anyway.
      std::fputs("morvane: answering a dropped command call failed\n", stderr);
    }
  }
};

AnswerSlot::AnswerSlot(std::string command, std::function<void(Answer)> deliver) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->deliver = std::move(deliver);
}

nlohmann::json Answer::value() const {
  if (!text)
    return nullptr;
  // With exceptions turned off, malformed text gives a discarded value instead of throwing.
  return nlohmann::json::parse(*text, nullptr, false);
}

bool AnswerSlot::resolve(const nlohmann::json& value) const {
  // An early way out that saves writing JSON nobody will receive; the exchange in `State::answer`
  // still settles a race. A default-made slot has no state and reports false.
  if (!state_ || state_->answered.load())
    return false;
  return state_->answer(Answer{true, std::make_shared<const std::string>(detail::dump_json(value))});
}

bool AnswerSlot::resolve_text(std::string json_text) const {
  if (!state_ || state_->answered.load())
    return false;
  return state_->answer(Answer{true, std::make_shared<const std::string>(std::move(json_text))});
}

bool AnswerSlot::reject(std::string text) const {
  if (!state_ || state_->answered.load())
    return false;
  // The text is written as a JSON string, so `no file` travels as `"no file"` with its quotes.
  return state_->answer(Answer{false, std::make_shared<const std::string>(detail::dump_json(text))});
}

bool AnswerSlot::answered() const {
  // A slot without state counts as answered, since no answer could be delivered through it.
  return !state_ || state_->answered.load();
}

// Invocations hold this through a pointer to const; `json` and `text` are mutable so that const
// methods can read, take or release the payload. No lock guards them.
struct Invocation::Data {
  AppHandle app;
  std::string name;
  std::string window;
  bool is_bytes = false;
  mutable nlohmann::json json; // let go of by release_payload
  // A payload still as its text, until json() reads it or a command takes it.
  mutable std::optional<PayloadText> text;
  Bytes bytes;
  AnswerSlot slot;
};

Invocation Invocation::make(AppHandle app, std::string name, std::string window, nlohmann::json payload,
                            AnswerSlot slot) {
  auto data = std::make_shared<Data>();
  data->app = std::move(app);
  data->name = std::move(name);
  data->window = std::move(window);
  data->json = std::move(payload);
  data->slot = std::move(slot);
  Invocation invocation;
  invocation.data_ = std::move(data);
  return invocation;
}

Invocation Invocation::make_text(AppHandle app, std::string name, std::string window, PayloadText payload,
                                 AnswerSlot slot) {
  Invocation invocation = make(std::move(app), std::move(name), std::move(window), nullptr, std::move(slot));
  // Casting away const is allowed because `make` created the object non-const, and no other copy
  // of the invocation exists yet.
  std::const_pointer_cast<Data>(invocation.data_)->text = std::move(payload);
  return invocation;
}

Invocation Invocation::make_bytes(AppHandle app, std::string name, std::string window, Bytes payload, AnswerSlot slot) {
  auto data = std::make_shared<Data>();
  data->app = std::move(app);
  data->name = std::move(name);
  data->window = std::move(window);
  data->is_bytes = true;
  data->bytes = std::move(payload);
  data->slot = std::move(slot);
  Invocation invocation;
  invocation.data_ = std::move(data);
  return invocation;
}

bool Invocation::cut_off_by_reset() const {
  const auto& core = data_->app.core();
  // Tested when the call answers, not when it starts, so a call begun before the reset and
  // finished during it is cut off as well. Without a core nothing is cut off.
  return core && core->data_reset_started() && !core->is_reset_command(data_->name);
}

bool Invocation::resolve(const nlohmann::json& value) const {
  // The rejection uses up the slot and the value is discarded. A true result then means that the
  // rejection was delivered, not the value.
  if (cut_off_by_reset())
    return answer().reject(std::string(kRestartingAfterResetText));
  return answer().resolve(value);
}

bool Invocation::resolve_text(std::string json_text) const {
  if (cut_off_by_reset())
    return answer().reject(std::string(kRestartingAfterResetText));
  return answer().resolve_text(std::move(json_text));
}

bool Invocation::reject(std::string text) const {
  if (cut_off_by_reset())
    return answer().reject(std::string(kRestartingAfterResetText));
  return answer().reject(std::move(text));
}

const std::string& Invocation::name() const {
  return data_->name;
}
const std::string& Invocation::window() const {
  return data_->window;
}
const AppHandle& Invocation::app() const {
  return data_->app;
}
bool Invocation::is_bytes() const {
  return data_->is_bytes;
}
const nlohmann::json& Invocation::json() const {
  if (data_->text) {
    std::optional<PayloadText> text = std::move(data_->text);
    // A moved-from optional still counts as holding a value, so the reset is what marks the text
    // as gone. Doing it before the parse means a failed parse is not tried again.
    data_->text.reset();
    // The text was checked whole by the shell, so only running out of memory fails here: the payload is then null.
    try {
      if (auto parsed = morvane::json::parse(text->value()))
        data_->json = std::move(*parsed);
    } catch (const std::bad_alloc&) {
      data_->json = nullptr;
    }
  }
  return data_->json;
}
const Bytes& Invocation::bytes() const {
  return data_->bytes;
}
nlohmann::json& Invocation::payload_to_take() const {
  // Called for its effect: a payload still held as text is read into the tree before the tree is
  // handed out.
  json();
  return data_->json;
}
std::optional<PayloadText> Invocation::take_payload_text() const {
  std::optional<PayloadText> text = std::move(data_->text);
  data_->text.reset();
  return text;
}
void Invocation::release_payload() const {
  // An invocation without data is accepted here, unlike in the other methods. A bytes payload is
  // left in place.
  if (data_) {
    data_->json = nullptr;
    data_->text.reset();
  }
}

const AnswerSlot& Invocation::answer() const {
  return data_->slot;
}

Result<Channel> Invocation::channel(std::string_view reference) const {
  auto id = MORVANE_TRY(parse_channel_reference(reference));
  // The channel keeps only a weak reference to the core, so a handler holding on to it does not
  // keep the application alive.
  return Channel(data_->app.core(), data_->window, id);
}

Error Invocation::state_not_registered(std::string_view key) const {
  return Error(fmt::format("state not registered for key `{}` on command `{}`; register it with manage() before "
                           "the interface calls this command",
                           key, data_->name));
}

} // namespace morvane::shell
