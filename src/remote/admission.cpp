#include "remote/admission.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "remote/pin.hpp"

namespace morvane::commands::remote_server {

ConnectionPlace::~ConnectionPlace() {
  if (!released)
    admission_->release(*this);
}

std::string Admission::pin() const {
  std::lock_guard lock(guard_);
  return pin_;
}

PinVerdict Admission::judge_pin(const std::string& address, std::string_view offered) {
  PinVerdict verdict;
  std::lock_guard lock(guard_);
  const auto now = std::chrono::steady_clock::now();
  auto found = guessers_.find(address);
  if (found != guessers_.end() && found->second.next_try > now)
    return {PinVerdict::wait,
            std::max(std::chrono::ceil<std::chrono::seconds>(found->second.next_try - now), std::chrono::seconds(1))};
  const bool right = pins_equal(offered, pin_);
  if (right && !pause_) {
    if (found != guessers_.end())
      guessers_.erase(found);
    return {PinVerdict::right};
  }
  auto& record = guessers_[address];
  record.count = std::min(record.count + 1, 30);
  auto delay = limits.first_delay * (std::int64_t{1} << (record.count - 1));
  record.next_try = now + std::min<std::chrono::steady_clock::duration>(delay, limits.max_delay);
  if (pause_)
    return {PinVerdict::paused, std::chrono::seconds(0), false, right};
  ++wrong_pins_;
  if (std::find(wrong_from_.begin(), wrong_from_.end(), address) == wrong_from_.end())
    wrong_from_.push_back(address);
  if (wrong_pins_ >= limits.wrong_pins_before_pause) {
    pause_ = RemoteAccessPause{
        wrong_from_,
        fmt::format("Remote access paused: {} wrong PINs from {}", wrong_pins_, fmt::join(wrong_from_, ", ")),
        static_cast<std::uint32_t>(wrong_pins_)};
    verdict.pauses = true;
  }
  return verdict;
}

bool Admission::resume(std::string pin) {
  std::lock_guard lock(guard_);
  pin_ = std::move(pin);
  const bool ended = pause_.has_value();
  pause_.reset();
  waiting_.clear();
  wrong_pins_ = 0;
  wrong_from_.clear();
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(guessers_, [now](const auto& entry) { return entry.second.next_try <= now; });
  return ended;
}

std::optional<RemoteAccessPause> Admission::paused() const {
  std::lock_guard lock(guard_);
  return pause_;
}

std::string Admission::pair() {
  std::string token = generate_token();
  std::lock_guard lock(guard_);
  tokens_.push_back(token);
  if (tokens_.size() > limits.paired_browsers)
    tokens_.pop_front();
  return token;
}

bool Admission::paired(std::string_view offered) const {
  std::lock_guard lock(guard_);
  bool found = false;
  for (const auto& token : tokens_)
    found |= pins_equal(offered, token);
  return found;
}

RemoteWaitingBrowser Admission::await_desktop(std::string code, const std::shared_ptr<ConnectionPlace>& place) {
  std::lock_guard lock(guard_);
  waiting_.push_back({{std::move(code), place->address()}, place, place.get()});
  if (waiting_.size() > limits.waiting_browsers)
    waiting_.erase(waiting_.begin());
  return waiting_.back().shown;
}

Result<Admission::Waiting> Admission::take_waiting(std::string_view code) {
  std::lock_guard lock(guard_);
  auto found =
      std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& entry) { return entry.shown.code == code; });
  if (found == waiting_.end() || found->place.expired())
    return fail("No browser waits under {}", code);
  Waiting taken = std::move(*found);
  waiting_.erase(found);
  // The user vouched for the address: its tries during the pause, all counted as wrong, no longer make it wait.
  guessers_.erase(taken.shown.address);
  return taken;
}

void Admission::stop_waiting(const ConnectionPlace* place) {
  std::lock_guard lock(guard_);
  std::erase_if(waiting_, [&](const auto& entry) { return entry.key == place || entry.place.expired(); });
}

std::vector<RemoteWaitingBrowser> Admission::waiting() const {
  std::lock_guard lock(guard_);
  std::vector<RemoteWaitingBrowser> shown;
  for (const auto& entry : waiting_)
    if (!entry.place.expired())
      shown.push_back(entry.shown);
  return shown;
}

std::shared_ptr<ConnectionPlace> Admission::admit(const std::string& address, bool short_of_descriptors) {
  ConnectionPlace* victim = nullptr;
  const auto here = static_cast<std::size_t>(std::count_if(
      places_.begin(), places_.end(), [&](const ConnectionPlace* place) { return place->address() == address; }));
  if (here >= limits.connections_per_address) {
    auto found = std::find_if(places_.begin(), places_.end(), [&](const ConnectionPlace* place) {
      return !place->signed_in && place->address() == address;
    });
    if (found == places_.end())
      return nullptr;
    victim = *found;
  } else if (places_.size() >= limits.total_connections || short_of_descriptors) {
    // How many connections of each address have not signed in; the oldest of those of the address with the most
    // gives its place up (places_ is oldest first).
    std::map<std::string_view, std::size_t> open;
    std::size_t most = 0;
    for (const auto* place : places_)
      if (!place->signed_in)
        most = std::max(most, ++open[place->address()]);
    auto found = std::find_if(places_.begin(), places_.end(), [&](const ConnectionPlace* place) {
      return !place->signed_in && open[place->address()] == most;
    });
    if (found == places_.end())
      return nullptr;
    victim = *found;
  }
  if (victim) {
    release(*victim);
    if (victim->close)
      victim->close();
  }
  auto place = std::make_shared<ConnectionPlace>(shared_from_this(), address);
  places_.push_back(place.get());
  return place;
}

void Admission::release(ConnectionPlace& place) {
  place.released = true;
  std::erase(places_, &place);
}

} // namespace morvane::commands::remote_server
