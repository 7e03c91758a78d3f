#pragma once

// Who may come in: the PIN judged against guessing, the pause after too many wrong PINs, the browsers paired by a
// token, the browsers waiting for the desktop's Allow, and the connection places that newcomers take from
// connections that have not signed in. Knows nothing of sockets: a connection is a `ConnectionPlace`.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "remote/server.hpp"

namespace morvane::commands::remote_server {

// What judging one PIN came to.
struct PinVerdict {
  enum Kind { right, wrong, wait, paused } kind = wrong;
  // For `wait`: how long the address still has to wait, in whole seconds.
  std::chrono::seconds left{0};
  // For `wrong`: it was the last wrong PIN before the pause, which the connection sets off once it has answered.
  bool pauses = false;
  // For `paused`: the PIN was right, and the browser may wait for the desktop's Allow.
  bool was_right = false;
};

class Admission;

// Holds one of the server's connection places for as long as a connection lives. Touched on the server's I/O thread
// only, and held only there: its last holder gives the place back.
class ConnectionPlace {
public:
  ConnectionPlace(std::shared_ptr<Admission> admission, std::string address)
      : admission_(std::move(admission)), address_(std::move(address)) {}
  ConnectionPlace(const ConnectionPlace&) = delete;
  ConnectionPlace& operator=(const ConnectionPlace&) = delete;
  ~ConnectionPlace();
  const std::string& address() const { return address_; }
  // Never given to a newcomer: the browser has signed in, or it is listed as waiting for the desktop's Allow (a
  // person reads the code and reaches for the desktop; a storm of connections must not close the page meanwhile).
  bool kept() const { return signed_in || waiting; }

  bool signed_in = false;
  bool waiting = false;
  // Set when the place was given up or given back.
  bool released = false;
  // Closes the connection that holds the place, when it must give it up.
  std::function<void()> close;
  // Signs in the browser of a waiting connection on the desktop's Allow; false when its connection is no longer
  // open. Set by the connection.
  std::function<bool()> allow;

private:
  std::shared_ptr<Admission> admission_;
  std::string address_;
};

// One server's admission. The PIN, the pause, the tokens and the waiting list are guarded by a mutex of their own,
// since the commands reach them from other threads; the places are the I/O thread's.
class Admission : public std::enable_shared_from_this<Admission> {
public:
  Admission(std::string pin, ServerLimits limits) : limits(limits), pin_(std::move(pin)) {}

  const ServerLimits limits;

  std::string pin() const;

  // Judges a PIN from `address` at once; nothing waits in a queue. An address that sent a wrong PIN waits before
  // its next try is judged (first_delay, doubling with each further wrong PIN, at most max_delay); a try that comes
  // sooner is told how long to wait. After `wrong_pins_before_pause` wrong PINs in all no PIN is judged any more
  // until the user resumes on the desktop, which draws a new PIN: a guesser gets that many tries per PIN, however
  // many addresses or connections it has, and a right PIN from an address that has not guessed is never held up.
  // During the pause a right PIN only lets its browser wait for the user's Allow on the desktop, and every try is
  // answered and waited for as a wrong one, so that guessing on learns nothing of the PIN.
  PinVerdict judge_pin(const std::string& address, std::string_view offered);

  // The user's answer to a pause (or a fresh start of guessing): a new PIN, and the count of wrong PINs from zero.
  // Whether it ended a pause.
  bool resume(std::string pin);

  // The pause, or nothing while PINs are judged.
  std::optional<RemoteAccessPause> paused() const;

  // A new token for a browser that entered the right PIN; the oldest is forgotten past `paired_browsers`.
  std::string pair();
  bool paired(std::string_view offered) const;

  // A browser that entered the right PIN during the pause, listed for the desktop under `code` until it is allowed,
  // its connection ends or `waiting_browsers` newer ones push it off the list. On the I/O thread.
  RemoteWaitingBrowser await_desktop(std::string code, const std::shared_ptr<ConnectionPlace>& place);

  // The waiting browser listed under `code`, taken off the list, with its place (to be locked on the I/O thread
  // only). Fails with "No browser waits under {code}", or "The browser under {code} has gone" when its connection
  // has ended.
  struct Waiting {
    RemoteWaitingBrowser shown;
    std::weak_ptr<ConnectionPlace> place;
    const ConnectionPlace* key = nullptr;
  };
  Result<Waiting> take_waiting(std::string_view code);

  // A connection that ended leaves the list; its code is remembered as gone.
  void stop_waiting(const ConnectionPlace* place);

  std::vector<RemoteWaitingBrowser> waiting() const;

  // A place for a new connection from `address`, or null when there is none. When the address has all its places,
  // or the server all of them, or the process is at its reserve of descriptors (`short_of_descriptors`), the oldest
  // connection not kept gives its place up: of the same address, or of the address that holds the most such
  // connections. Idle sockets from a few addresses then push out each other, never a browser of another address
  // that is signing in, and never one that waits for the desktop. On the I/O thread.
  std::shared_ptr<ConnectionPlace> admit(const std::string& address, bool short_of_descriptors);
  void release(ConnectionPlace& place);

private:
  struct Guesser {
    int count = 0;
    std::chrono::steady_clock::time_point next_try{};
  };
  void forget_gone(std::string code);

  mutable std::mutex guard_;
  std::string pin_;
  std::map<std::string, Guesser> guessers_;
  int wrong_pins_ = 0;
  std::vector<std::string> wrong_from_;
  std::optional<RemoteAccessPause> pause_;
  std::vector<Waiting> waiting_;
  // Codes of waiting browsers whose connection ended, newest last, so that a late Allow says so.
  std::deque<std::string> gone_;
  std::deque<std::string> tokens_;

  // The places taken, oldest first; the I/O thread's.
  std::vector<ConnectionPlace*> places_;
};

} // namespace morvane::commands::remote_server
