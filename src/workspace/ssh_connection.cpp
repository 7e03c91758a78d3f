/*
 * Runs one libssh session on a thread of its own and lets other threads use it by queueing jobs. A
 * request goes through Core::post, which wakes the thread's poll; the thread runs the job and the
 * answer comes back through a one-shot receiver. Once authentication succeeds, one loop polls the
 * socket and the wake descriptor together, moves the slots through their phases and puts what the
 * server sends into event queues that SshChannel::next reads. Calls go in the order open,
 * authenticate, then channels: a channel opened before authentication fails at once. The thread
 * and the channel handles share Core, so it can outlive the connection handle.
 */
#include "workspace/ssh_connection.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "core/base64.hpp"
#include "core/channel.hpp"
#include "core/runtime.hpp"
#include "workspace/known_hosts.hpp"

namespace morvane::workspace_executor::ssh {

namespace {

// How long the thread sleeps in one wait when nothing wakes it; new work and incoming data wake it at once.
constexpr int kPollMillis = 200;
// How long the last writes before a disconnect may take.
constexpr int kFlushMillis = 2000;
// The largest piece of standard input written in one call.
constexpr std::size_t kWritePiece = 64 * 1024;
// How much forwarded data may wait for the server's window before a writer waits.
constexpr std::size_t kQueuedLimit = 512 * 1024;

using OpenResult = tl::expected<void, ChannelOpenFailure>;

// With the default target timeout this reads "the server did not answer within 20 seconds".
std::string no_answer(std::chrono::seconds limit) {
  return fmt::format("the server did not answer within {} seconds", limit.count());
}

} // namespace

// Shared by the SshChannel handle, queued jobs and, while the channel is served, Core::channels.
// It holds both ends of its three message channels, so a waiter is not released by a sender going
// away: finish has to answer it.
struct SshChannel::Slot {
  // A session channel goes opening, open, exec_pending, running; a forwarding one goes from
  // opening straight to running. Any phase can end in finished, and nothing leaves finished.
  enum class Phase { opening, open, exec_pending, running, finished };

  // Touched by the connection's thread only.
  ssh_channel channel = nullptr;
  // The library keeps a pointer to this struct, so it must stay at its address until finish has
  // removed it from the channel.
  ssh_channel_callbacks_struct callbacks{};
  Phase phase = Phase::opening;
  // A "direct-tcpip" channel: opened to this target, running (taking writes) as soon as it is open.
  bool forward = false;
  std::string forward_host, originator;
  int forward_port = 0, originator_port = 0;
  std::string command;
  // Bytes for the server; the first `sent` of them have already been handed to the library.
  std::string input;
  std::size_t sent = 0;
  // Once set, later writes are ignored, so nothing can be queued behind the end of file.
  bool eof_requested = false;
  bool eof_sent = false;
  // The server has closed the channel. Kept apart from the phase: the close may be read in the same poll as the
  // answer to a pending open or exec request, which must still reach its waiter.
  bool peer_closed = false;

  // Shared with writers: the bytes queued and not yet sent, and whether the channel has finished.
  std::mutex flow_mutex;
  std::condition_variable flow_changed;
  // Counts only the bytes given to SshChannel::write; the input of an exec is never added.
  std::size_t queued = 0;
  // Set by finish and never cleared, so a writer that finds it set can give up for good.
  bool flow_closed = false;
  OneShotSender<OpenResult> opened;
  OneShotSender<Result<void>> exec_done;
  Sender<ChannelEvent> events;

  // The caller's side.
  OneShotReceiver<OpenResult> opened_receiver;
  OneShotReceiver<Result<void>> exec_receiver;
  Receiver<ChannelEvent> receiver;
};

struct SshConnection::Core {
  SshConnection::Target target;
  SshConnection::HostKeyCheck check;

  // An eventfd: a write makes it readable, which ends the thread's current poll.
  int wake_fd = -1;
  std::mutex mutex; // guards jobs and stop
  std::deque<std::function<void(Core&)>> jobs;
  // Never reset: once a stop is asked for, the loop ends after the jobs taken with it.
  bool stop = false;
  // Also read and written under `mutex`, so that post and release agree on which jobs still run.
  bool finished = false; // the thread has released the session; jobs are refused
  // Atomic because connected() reads it from other threads, while the connection's thread alone
  // writes it.
  std::atomic<bool> alive{false};

  // Touched by the connection's thread only.
  ssh_session session = nullptr;
  ssh_event event = nullptr;
  // True from successful authentication until the connection is lost or released; it selects which
  // of the two polls run() uses.
  bool serving = false;
  std::vector<std::shared_ptr<SshChannel::Slot>> channels;

  // The descriptor is closed only when the last holder of Core goes, so a late post or
  // request_stop cannot write to a closed, and perhaps reused, descriptor.
  ~Core() {
    if (wake_fd >= 0)
      ::close(wake_fd);
  }

  // False when the thread has ended: the job is dropped unrun.
  bool post(std::function<void(Core&)> job) {
    {
      std::lock_guard lock(mutex);
      if (finished)
        return false;
      jobs.push_back(std::move(job));
    }
    // Woken after the push: if the thread was just about to poll, the counter is already non-zero
    // and the poll returns at once.
    wake();
    return true;
  }
  void request_stop() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    wake();
  }
  // Several wakes before a read add up in the eventfd's counter, and one read resets it to zero;
  // run_jobs takes the whole queue, so one wake-up is enough for all of them.
  void wake() const {
    std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }
  void drain_wake() const {
    std::uint64_t count = 0;
    (void)!::read(wake_fd, &count, sizeof count);
  }

  void run();
  bool run_jobs();
  void connect_now(OneShotSender<Result<void>>& done);
  SshConnection::AuthOutcome authenticate_now(const std::string& user, const std::string& key_path);
  void start_serving();
  void open_slot(const std::shared_ptr<SshChannel::Slot>& slot);
  void advance(SshChannel::Slot& slot);
  void write_input(SshChannel::Slot& slot);
  void finish(SshChannel::Slot& slot, bool connection_gone);
  void drop(const std::shared_ptr<SshChannel::Slot>& slot);
  void finish_all();
  void connection_lost();
  void disconnect_now(const std::string& description);
  void release();
};

namespace {

// Called from within ssh_event_dopoll on the connection's thread. The bytes are copied with their
// length, so zero bytes survive and the library may reuse its buffer.
int on_data(ssh_session, ssh_channel, void* data, std::uint32_t length, int is_stderr, void* user) {
  auto* slot = static_cast<SshChannel::Slot*>(user);
  slot->events.send(ChannelEvent{is_stderr ? ChannelEvent::Kind::err : ChannelEvent::Kind::out,
                                 std::string(static_cast<const char*>(data), length), 0});
  // Reports everything as consumed, so the library does not keep the bytes and offer them again.
  return static_cast<int>(length);
}

void on_eof(ssh_session, ssh_channel, void* user) {
  static_cast<SshChannel::Slot*>(user)->events.send(ChannelEvent{ChannelEvent::Kind::eof, {}, 0});
}

void on_close(ssh_session, ssh_channel, void* user) {
  // Freed by the loop, never inside a callback of its own.
  static_cast<SshChannel::Slot*>(user)->peer_closed = true;
}

void on_exit_status(ssh_session, ssh_channel, int status, void* user) {
  static_cast<SshChannel::Slot*>(user)->events.send(ChannelEvent{ChannelEvent::Kind::exit_status, {}, status});
}

void on_exit_signal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*, void* user) {
  static_cast<SshChannel::Slot*>(user)->events.send(
      ChannelEvent{ChannelEvent::Kind::exit_signal, signal ? signal : "", 0});
}

// Without the read the descriptor would stay readable, and each later poll would return at once in
// a busy loop.
int on_wake(socket_t, int, void* user) {
  static_cast<SshConnection::Core*>(user)->drain_wake();
  return 0;
}

// A key file is never decrypted: this answers every passphrase prompt with a refusal, so no library falls back to
// asking on a terminal.
int refuse_passphrase(const char*, char*, std::size_t, int, int, void*) {
  return -1;
}

std::string library_error(ssh_session session) {
  const char* text = ssh_get_error(session);
  return text && *text ? text : "unknown error";
}

} // namespace

// Runs the waiting jobs in the order they were posted and tells whether to stop.
bool SshConnection::Core::run_jobs() {
  std::deque<std::function<void(Core&)>> taken;
  bool stopping = false;
  {
    // Jobs and the stop flag are taken under one lock, so a job posted before request_stop is
    // always in the batch that reports the stop. disconnect() relies on this to get its message
    // out.
    std::lock_guard lock(mutex);
    taken.swap(jobs);
    stopping = stop;
  }
  // Run without the lock, so other threads can post meanwhile; what they add waits for the next
  // round.
  for (auto& job : taken)
    job(*this);
  return stopping;
}

// Each round runs jobs, then waits for work. Before authentication, and again after a loss, it
// watches only the wake descriptor; while serving, it watches the session as well. The loop
// outlives the connection, so that later jobs still get an answer until the stop.
void SshConnection::Core::run() {
  for (;;) {
    if (run_jobs())
      break;
    if (serving) {
      for (auto& slot : channels)
        advance(*slot);
      // The slot callbacks run inside this call, on this thread, which is why they touch slots
      // without a lock.
      int rc = ssh_event_dopoll(event, kPollMillis);
      if (rc == SSH_ERROR || !ssh_is_connected(session)) {
        connection_lost();
        // Back to the jobs: with `serving` now false, later rounds only answer requests with a
        // failure until a stop is asked for.
        continue;
      }
      // Callbacks may have answered pending requests or closed channels; a request answered just before its
      // channel's close completes first.
      for (auto& slot : channels)
        advance(*slot);
      // Collected first, because drop erases from `channels` and would invalidate the iteration.
      // The copies also keep each slot alive until its drop is done.
      std::vector<std::shared_ptr<SshChannel::Slot>> closed;
      for (auto& slot : channels)
        if (slot->phase == SshChannel::Slot::Phase::finished || slot->peer_closed)
          closed.push_back(slot);
      for (auto& slot : closed)
        drop(slot);
    } else {
      pollfd wait{wake_fd, POLLIN, 0};
      if (::poll(&wait, 1, kPollMillis) > 0)
        drain_wake();
    }
  }
  release();
}

// Runs as the first job, while the session is still blocking, so it holds the thread until the
// connection is made or has failed. On failure the session object stays for release() to free.
void SshConnection::Core::connect_now(OneShotSender<Result<void>>& done) {
  session = ssh_new();
  if (!session) {
    done.send(fail_text("cannot create an SSH session"));
    return;
  }
  int port = target.port;
  long timeout = static_cast<long>(target.timeout.count());
  int no = 0;
  // The connection uses the profile's fields only: no ssh_config is read, which could redirect it.
  ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(session, SSH_OPTIONS_HOST, target.host.c_str());
  ssh_options_set(session, SSH_OPTIONS_PORT, &port);
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout);
  if (auto known = remote::known_hosts_path())
    ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, known->c_str());
  if (ssh_connect(session) != SSH_OK) {
    done.send(fail_text(library_error(session)));
    return;
  }
  // Set before the host key check, because disconnect_now sends its message only on a connection
  // marked alive.
  alive = true;
  ssh_key key = nullptr;
  char* encoded = nullptr;
  bool accepted = false;
  // The base64 export is decoded again to get the key's wire form, which the check expects. If any
  // step fails, `accepted` stays false and the key is refused.
  if (ssh_get_server_publickey(session, &key) == SSH_OK && ssh_pki_export_pubkey_base64(key, &encoded) == SSH_OK) {
    auto blob = morvane::base64_decode(encoded, LeftoverBits::ignored);
    const char* type = ssh_key_type_to_char(ssh_key_type(key));
    accepted = blob && type && check(type, *blob);
  }
  ssh_string_free_char(encoded);
  ssh_key_free(key);
  if (!accepted) {
    disconnect_now("host key refused");
    done.send(fail_text("the server's host key was refused"));
    return;
  }
  done.send({});
}

// Must run on the connection's thread, after connect_now. Success switches the session to serving;
// a refusal by the server ends the connection, so another key needs a new connection.
SshConnection::AuthOutcome SshConnection::Core::authenticate_now(const std::string& user, const std::string& key_path) {
  if (!alive || !ssh_is_connected(session))
    return {AuthStatus::failed, "the connection is closed"};
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_file(key_path.c_str(), nullptr, refuse_passphrase, nullptr, &key) != SSH_OK)
    return {AuthStatus::key_not_loaded, "cannot read " + key_path + " as an unencrypted private key"};
  ssh_options_set(session, SSH_OPTIONS_USER, user.c_str());
  int rc = ssh_userauth_publickey(session, user.c_str(), key);
  ssh_key_free(key);
  switch (rc) {
  case SSH_AUTH_SUCCESS:
    start_serving();
    return {AuthStatus::accepted, {}};
  case SSH_AUTH_DENIED:
  // A partial success is a refusal here too: the key was accepted, but the server wants a further
  // method and none is tried.
  case SSH_AUTH_PARTIAL: {
    // Read before the disconnect below, while the session still holds the server's answer.
    int methods = ssh_userauth_list(session, nullptr);
    std::string remaining;
    for (auto [bit, name] : {std::pair{SSH_AUTH_METHOD_PUBLICKEY, "publickey"},
                             {SSH_AUTH_METHOD_PASSWORD, "password"},
                             {SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive"},
                             {SSH_AUTH_METHOD_HOSTBASED, "hostbased"},
                             {SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic"}})
      if (methods & bit)
        remaining += std::string(remaining.empty() ? "" : ", ") + name;
    std::string detail =
        "remaining methods [" + remaining + "], partial success " + (rc == SSH_AUTH_PARTIAL ? "true" : "false");
    disconnect_now("auth failed");
    return {AuthStatus::rejected, detail};
  }
  default:
    return {AuthStatus::failed, library_error(session)};
  }
}

// From here library calls return SSH_AGAIN instead of waiting, which lets one thread serve many
// channels. The wake descriptor joins the same poll, so a new job interrupts the wait for network
// data.
void SshConnection::Core::start_serving() {
  ssh_set_blocking(session, 0);
  event = ssh_event_new();
  ssh_event_add_session(event, session);
  ssh_event_add_fd(event, wake_fd, POLLIN, on_wake, this);
  serving = true;
}

// Either answers the waiter at once with a failure or adds the slot to `channels`, where the loop
// takes it further. A failure here leaves no library channel behind.
void SshConnection::Core::open_slot(const std::shared_ptr<SshChannel::Slot>& slot) {
  if (!serving || !alive) {
    slot->opened.send(tl::unexpected(ChannelOpenFailure{true, "the connection is closed"}));
    slot->phase = SshChannel::Slot::Phase::finished;
    slot->events.close();
    return;
  }
  slot->channel = ssh_channel_new(session);
  if (!slot->channel) {
    slot->opened.send(tl::unexpected(ChannelOpenFailure{!ssh_is_connected(session), library_error(session)}));
    slot->phase = SshChannel::Slot::Phase::finished;
    slot->events.close();
    return;
  }
  // A raw pointer: the entry in `channels` keeps the slot alive for as long as the callbacks are
  // installed.
  slot->callbacks.userdata = slot.get();
  slot->callbacks.channel_data_function = on_data;
  slot->callbacks.channel_eof_function = on_eof;
  slot->callbacks.channel_close_function = on_close;
  slot->callbacks.channel_exit_status_function = on_exit_status;
  slot->callbacks.channel_exit_signal_function = on_exit_signal;
  // Fills in the size field by which the library recognises the struct, so it must come before the
  // registration.
  ssh_callbacks_init(&slot->callbacks);
  ssh_set_channel_callbacks(slot->channel, &slot->callbacks);
  slot->phase = SshChannel::Slot::Phase::opening;
  channels.push_back(slot);
  // Sends the open request now instead of in the next round; the answer usually arrives in a later
  // poll.
  advance(*slot);
}

// Moves a slot as far as it can go without blocking. On SSH_AGAIN the phase stays as it is and the
// next round repeats the same call, which continues the pending request and does not start a
// second one.
void SshConnection::Core::advance(SshChannel::Slot& slot) {
  using Phase = SshChannel::Slot::Phase;
  if (slot.phase == Phase::opening) {
    int rc = slot.forward ? ssh_channel_open_forward(slot.channel, slot.forward_host.c_str(), slot.forward_port,
                                                     slot.originator.c_str(), slot.originator_port)
                          : ssh_channel_open_session(slot.channel);
    if (rc == SSH_AGAIN)
      return;
    if (rc == SSH_OK) {
      slot.phase = slot.forward ? Phase::running : Phase::open;
      slot.opened.send({});
    } else {
      // Whether the session is still connected tells a lost connection from a server that refused
      // only this channel.
      slot.opened.send(tl::unexpected(ChannelOpenFailure{!ssh_is_connected(session), library_error(session)}));
      slot.phase = Phase::finished;
    }
    // An opened session channel waits here for its exec job, while a forwarding one writes its
    // first data in a later call.
    return;
  }
  if (slot.phase == Phase::exec_pending) {
    int rc = ssh_channel_request_exec(slot.channel, slot.command.c_str());
    if (rc == SSH_AGAIN)
      return;
    if (rc != SSH_OK) {
      slot.exec_done.send(fail_text(library_error(session)));
      slot.phase = Phase::finished;
      return;
    }
    slot.phase = Phase::running;
    slot.exec_done.send({});
  }
  if (slot.phase == Phase::running)
    write_input(slot);
}

// Sends as much input as the server's window takes, then the end of file if one was asked for and
// nothing is left. It never blocks: the rest stays in `input` for the next round.
void SshConnection::Core::write_input(SshChannel::Slot& slot) {
  if (slot.peer_closed)
    return; // dropped by the loop next
  std::size_t before = slot.sent;
  auto account = [&] {
    if (slot.sent == before)
      return;
    {
      std::lock_guard lock(slot.flow_mutex);
      // Clamped because exec input was never counted: sending 10 such bytes with 0 queued must
      // subtract 0, not wrap around.
      slot.queued -= std::min(slot.queued, slot.sent - before);
    }
    slot.flow_changed.notify_all();
    // Emptied only when everything has gone; until then new bytes are appended behind the unsent
    // ones and `sent` marks the border.
    if (slot.sent == slot.input.size()) {
      slot.input.clear();
      slot.sent = 0;
    }
    before = slot.sent;
  };
  while (slot.sent < slot.input.size()) {
    // With 150000 bytes of input and a window of 100000, the first piece is 65536 bytes and the
    // second 34464, if the library takes each whole. The window is then 0 and the last 50000 bytes
    // wait.
    std::size_t room =
        std::min<std::size_t>({ssh_channel_window_size(slot.channel), kWritePiece, slot.input.size() - slot.sent});
    if (room == 0)
      break; // the server's window adjustment wakes the loop
    int written = ssh_channel_write(slot.channel, slot.input.data() + slot.sent, static_cast<std::uint32_t>(room));
    if (written < 0) {
      // Counting the rest as sent empties the buffer, and account() then lowers `queued`, so
      // writers held at the limit are released.
      slot.sent = slot.input.size(); // the channel is failing; its close ends the command
      break;
    }
    if (written == 0)
      break;
    slot.sent += static_cast<std::size_t>(written);
  }
  account();
  if (slot.sent < slot.input.size())
    return;
  if (slot.eof_requested && !slot.eof_sent) {
    // Set first and never cleared, so later rounds do not send a second end of file.
    slot.eof_sent = true;
    // Swapping releases the buffer's memory, which clear() would keep although no more input can
    // come.
    std::string().swap(slot.input);
    ssh_channel_send_eof(slot.channel);
  }
}

// Answers whoever still waits on the slot, frees the library channel and ends the event stream. It
// can run twice for one slot, from the loop and again when the handle goes: the null channel and
// the finished phase then prevent a second free and a second answer.
void SshConnection::Core::finish(SshChannel::Slot& slot, bool connection_gone) {
  if (slot.channel) {
    // Removed before the free, so the library cannot call back into a slot that is being taken
    // down.
    ssh_remove_channel_callbacks(slot.channel, &slot.callbacks);
    ssh_channel_free(slot.channel);
    slot.channel = nullptr;
  }
  const char* text = connection_gone ? "the connection is closed" : "the channel is closed";
  if (slot.phase == SshChannel::Slot::Phase::opening)
    slot.opened.send(tl::unexpected(ChannelOpenFailure{connection_gone, text}));
  if (slot.phase == SshChannel::Slot::Phase::exec_pending)
    slot.exec_done.send(fail_text(text));
  slot.phase = SshChannel::Slot::Phase::finished;
  slot.events.send(ChannelEvent{ChannelEvent::Kind::closed, {}, 0, connection_gone});
  slot.events.close();
  {
    // Set under the lock, so a writer cannot miss it between testing its condition and going to
    // sleep.
    std::lock_guard lock(slot.flow_mutex);
    slot.flow_closed = true;
  }
  slot.flow_changed.notify_all();
}

// If the slot has already left `channels`, the erase finds nothing and changes nothing.
void SshConnection::Core::drop(const std::shared_ptr<SshChannel::Slot>& slot) {
  finish(*slot, false);
  channels.erase(std::remove(channels.begin(), channels.end(), slot), channels.end());
}

// Used for a local disconnect as well as for a loss, so the channels' `closed` events carry
// connection_gone in both cases.
void SshConnection::Core::finish_all() {
  for (auto& slot : channels)
    finish(*slot, true);
  channels.clear();
}

// The session object itself is kept until release(), and clearing `serving` stops the loop from
// using the freed event.
void SshConnection::Core::connection_lost() {
  alive = false;
  finish_all();
  if (event) {
    ssh_event_remove_fd(event, wake_fd);
    ssh_event_remove_session(event, session);
    ssh_event_free(event);
    event = nullptr;
  }
  serving = false;
}

// A second call finds `alive` false and sends nothing more, so release() can call it after an
// explicit disconnect.
void SshConnection::Core::disconnect_now(const std::string& description) {
  // The channels go first: a disconnect frees the library's channel objects behind our backs.
  finish_all();
  if (session && alive) {
    // The library writes to the socket only after a poll has seen it writable since its last write, and the
    // disconnect closes the socket straight after queueing its message: flush what is queued (the channels'
    // closes), then let one poll see the socket writable, so the message goes out before the close.
    if (event) {
      ssh_blocking_flush(session, kFlushMillis);
      ssh_event_dopoll(event, 0);
    }
    // Back to blocking mode for the final message, since no further round of the loop would finish
    // it.
    ssh_set_blocking(session, 1);
    ssh_session_set_disconnect_message(session, description.c_str());
    ssh_disconnect(session);
  }
  alive = false;
}

// The last step of the thread. The event must let go of the session before the session is freed.
void SshConnection::Core::release() {
  disconnect_now("closing");
  if (event) {
    ssh_event_remove_fd(event, wake_fd);
    ssh_event_remove_session(event, session);
    ssh_event_free(event);
    event = nullptr;
  }
  serving = false;
  if (session) {
    ssh_free(session);
    session = nullptr;
  }
  // Jobs queued until now still run (finding no connection, they fail at once); later ones are refused.
  std::deque<std::function<void(Core&)>> left;
  {
    // The flag and the last swap share one lock, so a job is either in `left` and run, or refused
    // by post; none can be stranded in the queue.
    std::lock_guard lock(mutex);
    finished = true;
    left.swap(jobs);
  }
  for (auto& job : left)
    job(*this);
}

SshChannel::SshChannel(std::shared_ptr<void> connection_core, std::shared_ptr<Slot> slot)
    : core_(std::move(connection_core)), slot_(std::move(slot)) {}

// The slot is not touched here, because the connection's thread may be using it. If the post is
// refused, the thread has already finished the channels it served.
SshChannel::~SshChannel() {
  auto* core = static_cast<SshConnection::Core*>(core_.get());
  (void)core->post([slot = slot_](SshConnection::Core& owner) { owner.drop(slot); });
}

// Queues the request and waits for the server's answer only, not for the command to end. The input
// is sent afterwards by the connection's thread.
Result<void> SshChannel::exec(const std::string& command, std::string input, const CancellationToken& token,
                              remote::CommandFrame::Definitions definitions) {
  auto* core = static_cast<SshConnection::Core*>(core_.get());
  frame_.emplace();
  bool posted = core->post([slot = slot_, command = frame_->wrap(command, definitions),
                            input = std::move(input)](SshConnection::Core& owner) mutable {
    // A forwarding channel never enters the open phase, so an exec on it fails here.
    if (slot->phase != Slot::Phase::open || slot->peer_closed) {
      slot->exec_done.send(fail_text("the channel is closed"));
      return;
    }
    slot->command = command;
    slot->input = std::move(input);
    // Asked for from the start: write_input sends the end of file once the input has gone, or at
    // once if there is none.
    slot->eof_requested = true;
    slot->phase = Slot::Phase::exec_pending;
    owner.advance(*slot);
  });
  if (!posted)
    return fail_text("the connection is closed");
  // The slot keeps the sender: nothing but the limit ends this wait unanswered. The channel is dropped by its owner
  // then, and with it the request.
  auto done = slot_->exec_receiver.wait_for(core->target.timeout, token);
  if (!done)
    return fail_text(no_answer(core->target.timeout));
  return *done;
}

// Events go to the caller directly, or through `ready_` when the end of a stream also releases
// held-back text. Without a frame, as on a forwarding channel, they pass unchanged.
std::optional<ChannelEvent> SshChannel::next(std::chrono::steady_clock::time_point deadline,
                                             const CancellationToken& token) {
  using Stream = remote::CommandFrame::Stream;
  for (;;) {
    if (!ready_.empty()) {
      ChannelEvent event = std::move(ready_.front());
      ready_.pop_front();
      return event;
    }
    // The deadline is a point in time, so rounds that yield only withheld output do not lengthen
    // the wait.
    auto event = slot_->receiver.recv_until(deadline, token);
    // An ended stream is reported as `closed`, so the caller can tell it from a deadline that
    // passed, which gives nullopt.
    if (!event && slot_->receiver.closed())
      event = ChannelEvent{ChannelEvent::Kind::closed, {}, 0};
    if (!event || !frame_)
      return event;
    switch (event->kind) {
    case ChannelEvent::Kind::out:
    case ChannelEvent::Kind::err:
      event->data = frame_->take(event->kind == ChannelEvent::Kind::out ? Stream::out : Stream::err, event->data);
      if (event->data.empty())
        continue; // all of it the host's, or held back until the marker is whole
      return event;
    case ChannelEvent::Kind::eof:
    case ChannelEvent::Kind::closed:
      // Nothing more comes on either stream: what is still held back goes out before the end.
      for (const auto& [kind, stream] :
           {std::pair{ChannelEvent::Kind::out, Stream::out}, std::pair{ChannelEvent::Kind::err, Stream::err}})
        if (std::string rest = frame_->finish(stream); !rest.empty())
          ready_.push_back(ChannelEvent{kind, std::move(rest), 0});
      // Queued last, so the caller sees held-back output before the end.
      ready_.push_back(std::move(*event));
      continue;
    default:
      return event;
    }
  }
}

// Queues the bytes first and waits afterwards, so one large write is accepted whole: 600000 bytes
// on an empty queue exceed the limit of 524288, and the call returns once at least 75712 have
// gone.
Result<void> SshChannel::write(std::string_view data, const CancellationToken& token) {
  {
    std::lock_guard lock(slot_->flow_mutex);
    if (slot_->flow_closed)
      return fail_text("the channel is closed");
    // Counted before the job is posted; otherwise the thread could send the bytes first, clamp its
    // subtraction to 0 and leave them counted for good.
    slot_->queued += data.size();
  }
  auto* core = static_cast<SshConnection::Core*>(core_.get());
  bool posted = core->post([slot = slot_, bytes = std::string(data)](SshConnection::Core& owner) {
    if (slot->phase != Slot::Phase::running || slot->eof_requested)
      return;
    slot->input += bytes;
    owner.write_input(*slot);
  });
  if (!posted)
    return fail_text("the connection is closed");
  // Taking the mutex for a moment keeps the cancellation from falling between the writer's test
  // and its sleep, where the notification would be lost. The registration is declared before the
  // lock, so it is destroyed after the mutex is released.
  auto wake = token.on_cancel([this] {
    { std::lock_guard guard(slot_->flow_mutex); }
    slot_->flow_changed.notify_all();
  });
  std::unique_lock lock(slot_->flow_mutex);
  slot_->flow_changed.wait(lock,
                           [&] { return slot_->queued <= kQueuedLimit || slot_->flow_closed || token.cancelled(); });
  // The data is already queued by then and may still be sent, so a caller that repeats a cancelled
  // write can send it twice.
  if (token.cancelled())
    throw Cancelled();
  if (slot_->flow_closed)
    return fail_text("the channel is closed");
  return {};
}

// Jobs run in order, so this one comes after earlier writes, and write_input holds the end of file
// back until their last byte has gone.
void SshChannel::send_eof() {
  auto* core = static_cast<SshConnection::Core*>(core_.get());
  (void)core->post([slot = slot_](SshConnection::Core& owner) {
    if (slot->phase != Slot::Phase::running || slot->eof_requested)
      return;
    slot->eof_requested = true;
    owner.write_input(*slot);
  });
}

SshConnection::SshConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// Does not wait: the thread holds its own reference to Core and releases the session itself.
SshConnection::~SshConnection() {
  core_->request_stop();
}

// Queues the connect before the thread starts, so it is the first job to run. A cancelled wait
// returns to the caller at once, but the thread notices the stop only when connect_now has
// returned.
Result<std::shared_ptr<SshConnection>> SshConnection::open(Target target, HostKeyCheck check,
                                                           const CancellationToken& token) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { ssh_init(); });
  auto core = std::make_shared<Core>();
  core->target = std::move(target);
  core->check = std::move(check);
  core->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (core->wake_fd < 0)
    return fail_text("cannot create an event descriptor");
  auto [sender, receiver] = make_channel<Result<void>>();
  (void)core->post(
      [done = OneShotSender<Result<void>>(std::move(sender))](Core& owner) mutable { owner.connect_now(done); });
  SpawnOptions options;
  options.name = "ssh";
  Runtime::global().spawn_dedicated([core](const CancellationToken&) { core->run(); }, std::move(options));
  // Dropping the handle on any failure (or cancellation) stops the thread.
  std::shared_ptr<SshConnection> connection(new SshConnection(core));
  OneShotReceiver<Result<void>> connected(std::move(receiver));
  auto result = connected.wait(token);
  if (!result)
    return fail_text("the connection's thread ended");
  MORVANE_TRY(std::move(*result));
  return connection;
}

// This wait has no limit of its own; the session's timeout bounds the library's waits on the
// server.
SshConnection::AuthOutcome SshConnection::authenticate(const std::string& user, const std::string& key_path,
                                                       const CancellationToken& token) {
  auto [sender, receiver] = make_channel<AuthOutcome>();
  bool posted = core_->post([user, key_path, done = OneShotSender<AuthOutcome>(std::move(sender))](
                                Core& owner) mutable { done.send(owner.authenticate_now(user, key_path)); });
  if (!posted)
    return AuthOutcome{AuthStatus::failed, "the connection is closed"};
  OneShotReceiver<AuthOutcome> outcome(std::move(receiver));
  auto result = outcome.wait(token);
  return result ? *result : AuthOutcome{AuthStatus::failed, "the connection's thread ended"};
}

namespace {

// Makes the three message channels of a slot: one answer to the open, one to the exec, and the
// stream of events.
std::shared_ptr<SshChannel::Slot> new_slot() {
  auto slot = std::make_shared<SshChannel::Slot>();
  {
    auto [sender, receiver] = make_channel<OpenResult>();
    slot->opened = OneShotSender<OpenResult>(std::move(sender));
    slot->opened_receiver = OneShotReceiver<OpenResult>(std::move(receiver));
  }
  {
    auto [sender, receiver] = make_channel<Result<void>>();
    slot->exec_done = OneShotSender<Result<void>>(std::move(sender));
    slot->exec_receiver = OneShotReceiver<Result<void>>(std::move(receiver));
  }
  {
    auto [sender, receiver] = make_channel<ChannelEvent>();
    slot->events = std::move(sender);
    slot->receiver = std::move(receiver);
  }
  return slot;
}

} // namespace

tl::expected<std::unique_ptr<SshChannel>, ChannelOpenFailure>
SshConnection::open_channel(const CancellationToken& token) {
  return open_slot_channel(new_slot(), token);
}

tl::expected<std::unique_ptr<SshChannel>, ChannelOpenFailure>
SshConnection::open_direct_tcpip(const std::string& host, std::uint16_t port, const std::string& originator,
                                 std::uint16_t originator_port, const CancellationToken& token) {
  auto slot = new_slot();
  slot->forward = true;
  slot->forward_host = host;
  slot->forward_port = port;
  slot->originator = originator;
  slot->originator_port = originator_port;
  return open_slot_channel(std::move(slot), token);
}

// Shared end of both kinds of open: the slot's `forward` flag alone decides which request
// advance() sends.
tl::expected<std::unique_ptr<SshChannel>, ChannelOpenFailure>
SshConnection::open_slot_channel(std::shared_ptr<SshChannel::Slot> slot, const CancellationToken& token) {
  // Made before the wait, so a cancelled wait still has the channel freed on the connection's thread.
  std::unique_ptr<SshChannel> channel(new SshChannel(core_, slot));
  if (!core_->post([slot](Core& owner) { owner.open_slot(slot); }))
    return tl::unexpected(ChannelOpenFailure{true, "the connection is closed"});
  // As in exec, only the limit ends this wait unanswered; the channel made above frees the slot.
  auto opened = slot->opened_receiver.wait_for(core_->target.timeout, token);
  if (!opened)
    return tl::unexpected(ChannelOpenFailure{true, no_answer(core_->target.timeout)});
  MORVANE_TRY(std::move(*opened));
  return channel;
}

// Runs on the caller's thread and needs no connection, since it touches no session.
Result<void> SshConnection::check_private_key(const std::string& key_path) {
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_file(key_path.c_str(), nullptr, refuse_passphrase, nullptr, &key) != SSH_OK)
    return fail("cannot read {} as an unencrypted private key", key_path);
  ssh_key_free(key);
  return {};
}

bool SshConnection::connected() const {
  return core_->alive.load();
}

// Finishes all channels, sends the message and ends the thread's loop; if the thread has already
// ended, it returns at once.
void SshConnection::disconnect(const std::string& description, std::chrono::milliseconds limit) {
  auto [sender, receiver] = make_channel<bool>();
  bool posted = core_->post([description, done = OneShotSender<bool>(std::move(sender))](Core& owner) mutable {
    owner.disconnect_now(description);
    done.send(true);
  });
  // Must follow the post: a stop seen first could let release() disconnect with its own text
  // instead of `description`.
  core_->request_stop();
  if (!posted)
    return;
  OneShotReceiver<bool> finished(std::move(receiver));
  (void)finished.wait_for(limit);
}

} // namespace morvane::workspace_executor::ssh
