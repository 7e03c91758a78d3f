#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/cancellation.hpp"
#include "core/event_gate.hpp"
#include "http/client.hpp"

namespace morvane::providers {

// Abort handles by id (a message id, a tool call id), behind their own mutex. An entry may name the chat it
// works for, so one chat's work can be stopped without touching another chat's.
class AbortHandles {
public:
  // Registers `token` under `id` (with no chat, or for `chat_id`); a handle registered before under that id is
  // cancelled. True when such an older handle was replaced.
  bool insert(const std::string& id, CancellationToken token);
  bool insert(const std::string& id, CancellationToken token, std::string chat_id);
  // The same for a run whose events pass `gate`, which an abort hands back (the "aborted" event goes through it).
  bool insert(const std::string& id, CancellationToken token, std::string chat_id, std::shared_ptr<EventGate> gate);
  // Registers `token` under `id` in place of a handle registered before, which is released without being
  // cancelled; the chat of that entry is kept. A tool call that hands its work to a task of its own registers the
  // task this way: the entry it replaces is the call itself, which must go on to answer.
  void replace(const std::string& id, CancellationToken token);
  // Removes the handle of `id` and cancels it; false when there was none. `gate`, when given, receives the gate the
  // handle was registered with (null when none).
  bool abort(const std::string& id, std::shared_ptr<EventGate>* gate = nullptr);
  // Removes and cancels every handle registered for `chat_id` (an empty id matches nothing); answers how many.
  std::size_t abort_chat(const std::string& chat_id);
  // Removes and cancels every handle; answers their ids in the map's order.
  std::vector<std::string> abort_all();
  // Removes the handle of `id` without cancelling it, if it is still `token` (a finished task clearing itself).
  void remove(const std::string& id, const CancellationToken& token);
  bool contains(const std::string& id) const;
  // The ids of the registered handles, in the map's order.
  std::vector<std::string> ids() const;
  // The chat the handle of `id` was registered for; none when there is no handle or it names no chat.
  std::optional<std::string> chat_of(const std::string& id) const;
  std::size_t size() const;

private:
  struct Entry {
    CancellationToken token;
    std::string chat_id;
    std::shared_ptr<EventGate> gate;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry> handles_;
};

// A run's stop flag: set from outside, read by the run (and the summariser it starts) at its own checks.
using AbortFlag = std::shared_ptr<std::atomic<bool>>;

// Stop flags of running runs by message id, behind their own mutex.
class AbortFlags {
public:
  // Stores `flag` under `id`, replacing (and dropping) a flag stored before.
  void insert(const std::string& id, AbortFlag flag);
  // Sets the flag stored under `id`; the entry stays. False when there is none.
  bool set(const std::string& id);
  // Removes the flag of `id` if it is still `flag` (a run ending must not drop a newer run's flag).
  void remove(const std::string& id, const AbortFlag& flag);
  bool contains(const std::string& id) const;
  std::size_t size() const;

private:
  mutable std::mutex mutex_;
  std::map<std::string, AbortFlag> flags_;
};

// The chats whose agent run is going, so that no chat runs two at once. A run's task is entered as it starts and
// leaves as it ends; it counts as going until its end ("complete", "error" or "aborted") has gone out through its
// gate. A page that starts the chat's next run as soon as it hears the end is so never refused while the task winds
// down, and what the task still does then (its queue handed back, its registry entry removed) is its own message's
// and chat's business only. A launch holds the chat from its check until its own task is entered, so of two launches
// at once one is refused. Lock order: this record's lock, then a gate's (EventGate::ended).
class RunningChats {
public:
  using Place = std::uint64_t;
  // Holds the chat for a launch, unless a run of it is going: none then. A launch that holds the chat is waited for
  // first (it is storing its exchange, which takes no longer than the database lets a write wait), so a refused
  // launch is answered after the exchange of the one that runs is stored and its tree sent: the page refused reads
  // that tree and finds the run to follow.
  std::optional<Place> claim(const std::string& chat_id);
  // Enters the task of a run of the chat whose events pass `gate` (never null).
  Place enter(const std::string& chat_id, std::shared_ptr<EventGate> gate);
  // Lets go of a launch's hold or a task's entry.
  void leave(Place place);
  // Waits up to `limit` for the chat's run (and any launch holding it) to end; whether none goes then. A run stopped
  // winds down within EventGate::kWindDown.
  bool idle_within(const std::string& chat_id, std::chrono::milliseconds limit);

private:
  struct Entry {
    std::string chat_id;
    // None for a launch's hold.
    std::shared_ptr<EventGate> gate;
  };
  std::mutex mutex_;
  std::condition_variable left_;
  std::map<Place, Entry> entries_;
  Place next_ = 0;
};

// A launch's or a run command's hold on its chat (RunningChats::claim), let go of however the command returns: by then
// its run's task has entered the chat itself, or nothing was started.
class ChatHold {
public:
  ChatHold(std::shared_ptr<RunningChats> chats, RunningChats::Place place) : chats_(std::move(chats)), place_(place) {}
  ChatHold(const ChatHold&) = delete;
  ChatHold& operator=(const ChatHold&) = delete;
  ~ChatHold() { chats_->leave(place_); }

private:
  std::shared_ptr<RunningChats> chats_;
  RunningChats::Place place_;
};

// The shared HTTP client and the running requests. Application-wide state object. Each map sits in its own
// shared cell, so an agent run can keep them beyond the command that started it.
struct AppClient {
  std::shared_ptr<http::Client> http;
  // Running proxied provider requests by message id; aborting one cancels it.
  std::shared_ptr<AbortHandles> requests = std::make_shared<AbortHandles>();
  // Agent runs by assistant message id, each registered with its chat id so an abort reaches that chat's
  // tool calls only.
  std::shared_ptr<AbortHandles> runs = std::make_shared<AbortHandles>();
  // Stop flags of agent runs by assistant message id; an abort sets the flag, the run removes it when it ends.
  std::shared_ptr<AbortFlags> abort_flags = std::make_shared<AbortFlags>();
  // The chats with a run going, which a launch into them is refused.
  std::shared_ptr<RunningChats> running_chats = std::make_shared<RunningChats>();
};

// The HTTP client of an `AppClient` as a command row hands it to a handler's `http::Client&` parameter: the
// client's own, else the process-wide one.
struct HttpHandle {
  std::shared_ptr<http::Client> client;
  operator http::Client&() const { return *client; }
};
HttpHandle http_handle(const AppClient& client);

} // namespace morvane::providers
