/*
 * Decides who gets in and which connection yields when places run out. A connection takes a place
 * from admit, then has a PIN judged or shows a token from an earlier pairing. Too many wrong PINs
 * set the pause; from then on a right PIN leads only to the waiting list, from which take_waiting
 * hands the entry to the caller, until resume sets a new PIN and clears list and counts. One mutex
 * guards all of this except the places, which are touched without it.
 */
#include "remote/admission.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "remote/pin.hpp"

namespace morvane::commands::remote_server {

// A place that admit took away is already marked released, so its later destruction does not give
// it back a second time.
ConnectionPlace::~ConnectionPlace() {
  if (!released)
    admission_->release(*this);
}

std::string Admission::pin() const {
  std::lock_guard lock(guard_);
  return pin_;
}

// Checks the address's wait first, then the PIN, then the pause. A try that comes too early
// returns before the PIN is compared and changes neither the count nor the wait.
PinVerdict Admission::judge_pin(const std::string& address, std::string_view offered) {
  PinVerdict verdict;
  std::lock_guard lock(guard_);
  const auto now = std::chrono::steady_clock::now();
  auto found = guessers_.find(address);
  if (found != guessers_.end() && found->second.next_try > now)
    return {PinVerdict::wait,
            std::max(std::chrono::ceil<std::chrono::seconds>(found->second.next_try - now), std::chrono::seconds(1))};
  const bool right = pins_equal(offered, pin_);
  // A right PIN wipes the address's record only while there is no pause. During one it falls
  // through and lengthens the wait just as a wrong PIN does.
  if (right && !pause_) {
    if (found != guessers_.end())
      guessers_.erase(found);
    return {PinVerdict::right};
  }
  auto& record = guessers_[address];
  // The cap keeps the shift below at 29 or less. The delay doubles per counted try: the third
  // gives 4 times first_delay, cut to max_delay.
  record.count = std::min(record.count + 1, 30);
  auto delay = limits.first_delay * (std::int64_t{1} << (record.count - 1));
  record.next_try = now + std::min<std::chrono::steady_clock::duration>(delay, limits.max_delay);
  // Returns before the total is raised, so the count and the addresses in the pause's text stay as
  // they were when it began.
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
  // The places of the browsers listed so far stay kept until their connections end: a place is the I/O thread's,
  // and the list goes now.
  waiting_.clear();
  gone_.clear();
  wrong_pins_ = 0;
  wrong_from_.clear();
  const auto now = std::chrono::steady_clock::now();
  // Addresses still serving a wait keep their record and their doubled delay across the new PIN;
  // the others start afresh.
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
  // Goes on after a match, so the number of comparisons does not tell which token fitted.
  bool found = false;
  for (const auto& token : tokens_)
    found |= pins_equal(offered, token);
  return found;
}

// The newest entry goes to the back, so the one pushed off at the front has waited longest. Its
// code is not added to the gone ones, and a later take_waiting finds no browser under it.
RemoteWaitingBrowser Admission::await_desktop(std::string code, const std::shared_ptr<ConnectionPlace>& place) {
  place->waiting = true;
  std::optional<Waiting> pushed_off;
  RemoteWaitingBrowser shown;
  {
    std::lock_guard lock(guard_);
    waiting_.push_back({{std::move(code), place->address()}, place, place.get()});
    shown = waiting_.back().shown;
    if (waiting_.size() > limits.waiting_browsers) {
      pushed_off = std::move(waiting_.front());
      waiting_.erase(waiting_.begin());
    }
  }
  // Forgotten by the desktop, its connection is one like any other that has not signed in.
  if (pushed_off)
    if (auto held = pushed_off->place.lock())
      held->waiting = false;
  return shown;
}

Result<Admission::Waiting> Admission::take_waiting(std::string_view code) {
  std::lock_guard lock(guard_);
  auto found =
      std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& entry) { return entry.shown.code == code; });
  if (found == waiting_.end()) {
    if (std::find(gone_.begin(), gone_.end(), code) != gone_.end())
      return fail("The browser under {} has gone", code);
    return fail("No browser waits under {}", code);
  }
  Waiting taken = std::move(*found);
  waiting_.erase(found);
  // The connection may have ended before stop_waiting took its entry off the list, so the weak
  // pointer is checked here too.
  if (taken.place.expired())
    return fail("The browser under {} has gone", code);
  // The user vouched for the address: its tries during the pause, all counted as wrong, no longer make it wait.
  guessers_.erase(taken.shown.address);
  return taken;
}

// Compares the raw key, which needs no live place, and also sweeps out other entries whose place
// has expired.
void Admission::stop_waiting(const ConnectionPlace* place) {
  std::lock_guard lock(guard_);
  std::erase_if(waiting_, [&](const auto& entry) {
    if (entry.key != place && !entry.place.expired())
      return false;
    forget_gone(entry.shown.code);
    return true;
  });
}

// Expects the caller to hold the mutex, which cannot be locked twice by one thread.
void Admission::forget_gone(std::string code) {
  gone_.push_back(std::move(code));
  if (gone_.size() > limits.waiting_browsers)
    gone_.pop_front();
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
  // Counts kept places too, so an address whose places are all kept gets no further one.
  const auto here = static_cast<std::size_t>(std::count_if(
      places_.begin(), places_.end(), [&](const ConnectionPlace* place) { return place->address() == address; }));
  if (here >= limits.connections_per_address) {
    auto found = std::find_if(places_.begin(), places_.end(), [&](const ConnectionPlace* place) {
      return !place->kept() && place->address() == address;
    });
    if (found == places_.end())
      return nullptr;
    victim = *found;
  } else if (places_.size() >= limits.total_connections || short_of_descriptors) {
    // How many connections of each address are not kept; the oldest of those of the address with the most gives
    // its place up (places_ is oldest first).
    std::map<std::string_view, std::size_t> open;
    std::size_t most = 0;
    // Counts only rise, so the running maximum ends as the largest. With three open places for one
    // address and one for another, the first address's oldest goes. If all are kept, nothing
    // matches and the newcomer is refused.
    for (const auto* place : places_)
      if (!place->kept())
        most = std::max(most, ++open[place->address()]);
    auto found = std::find_if(places_.begin(), places_.end(), [&](const ConnectionPlace* place) {
      return !place->kept() && open[place->address()] == most;
    });
    if (found == places_.end())
      return nullptr;
    victim = *found;
  }
  if (victim) {
    // Released before closing, because close may drop the last holder and destroy the victim.
    release(*victim);
    if (victim->close)
      victim->close();
  }
  auto place = std::make_shared<ConnectionPlace>(shared_from_this(), address);
  // The list holds bare pointers and owns nothing; release, called at the latest by the place's
  // destructor, takes them out.
  places_.push_back(place.get());
  return place;
}

void Admission::release(ConnectionPlace& place) {
  place.released = true;
  std::erase(places_, &place);
}

} // namespace morvane::commands::remote_server
