#include "http/client.hpp"

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/channel.hpp"
#include "core/output_backlog.hpp"
#include "core/task_local.hpp"
#include "core/text.hpp"

namespace morvane::http {

namespace {

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

Error request_failed(const std::string& url, std::string_view cause) {
  return Error(fmt::format("Request to {} failed: {}", url, cause));
}

constexpr std::string_view kShutDown = "the HTTP client was shut down";

// A reader waiting in `Stream::consume` for a request that joins its chunks: the I/O thread hands it each pass's
// bytes itself. Everything here is guarded by `mutex`, which the I/O thread holds while `consumer` runs, so the
// reader can neither leave nor see an outcome half made.
struct Handoff {
  std::mutex mutex;
  const std::function<bool(BodyChunk&)>* consumer = nullptr;
  std::optional<std::string> chat_id;
  // The reader's count of the bytes it took, and its limit (the reader's own, kept with its stream).
  std::size_t* received = nullptr;
  std::optional<std::size_t> body_limit;
  // Set when the consumer stopped, threw (`failure`) or reached the body limit (`truncated`); the consumer is then
  // let go of and the reader woken by an empty chunk.
  bool stopped = false;
  bool truncated = false;
  std::exception_ptr failure;
};

// Cuts `chunk` at what is left of `limit` after `received` bytes, and counts what it keeps; true when it cut.
bool cut_at_limit(BodyChunk& chunk, const std::optional<std::size_t>& limit, std::size_t& received) {
  if (chunk.bytes.empty())
    return false; // nothing to count (the hand-over's wake-up among them)
  bool cut = false;
  if (limit) {
    const std::size_t room = *limit - received;
    if (chunk.bytes.size() > room) {
      chunk.bytes.resize(room);
      cut = true;
    }
  }
  received += chunk.bytes.size();
  return cut;
}

// One transfer, owned by the I/O thread once submitted. Every callback below runs on that thread and
// only queues into the caller's channel, which never blocks.
struct Transfer {
  std::uint64_t id = 0;
  std::string url;
  std::string body; // libcurl reads the request body from here, so it lives as long as the transfer
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  Sender<StreamEvent> events;
  // With `join_chunks`, the body bytes read in this pass of the I/O loop, handed over as one chunk at its end
  // (`flush`): a read often holds many of the server's chunks, and each hand-over wakes the reader's thread.
  bool join_chunks = false;
  std::string pending;
  // Shared with the reader's stream when the chunks are joined.
  std::shared_ptr<Handoff> handoff;
  // The reader was gone at a hand-over: the next body bytes end the transfer.
  bool reader_gone = false;
  // The request's body limit, and the body bytes handed over so far: once past the limit the transfer ends here,
  // whether or not the reader has come that far, so that a reader slower than the server holds at most that much.
  std::optional<std::size_t> body_limit;
  std::size_t body_taken = 0;

  // The response head being read. libcurl reports the heads of interim (1xx) answers and of redirects it
  // follows too; only the final one goes to the caller.
  int status = 0;
  Headers headers;
  bool has_location = false;
  bool head_sent = false;
  bool follows_redirects = true;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy)
      curl_easy_cleanup(easy);
    if (header_list)
      curl_slist_free_all(header_list);
  }

  bool send_head() {
    head_sent = true;
    // libcurl names the address of the request now being answered, so after redirects this is the last one.
    char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    return events.send(Head{status, std::move(headers), effective ? std::string(effective) : url});
  }

  // Hands the body bytes read since the last hand-over to the reader: to its consumer, here, when one waits (the
  // queue is then empty), else through the queue. The lock orders the two: the reader empties the queue under it
  // before it hands over its consumer.
  void flush() {
    if (pending.empty())
      return;
    std::unique_lock<std::mutex> lock;
    if (handoff) {
      lock = std::unique_lock(handoff->mutex);
      // While the output is backed up the run's own thread reads, and waits for it: this thread waits for nothing.
      if (handoff->consumer && !OutputBacklog::full()) {
        consume_here(*handoff);
        pending.clear();
        return;
      }
      // The run's thread takes the consumer back when it wakes for this chunk.
      handoff->consumer = nullptr;
    }
    reader_gone = !events.send(BodyChunk{std::move(pending)});
    pending.clear();
  }

  // Under the hand-over's lock.
  void consume_here(Handoff& shared) {
    BodyChunk chunk{std::move(pending)};
    const bool cut = cut_at_limit(chunk, shared.body_limit, *shared.received);
    bool going = false;
    try {
      const OutputBacklog::NoWait no_wait;
      const ChatIdSlot::Scope scope(shared.chat_id);
      going = (*shared.consumer)(chunk);
    } catch (...) {
      shared.failure = std::current_exception();
    }
    if (going && !cut)
      return;
    shared.stopped = true;
    shared.truncated = cut && going;
    shared.consumer = nullptr;
    events.send(BodyChunk{}); // wakes the reader
  }

  void finish(End end) {
    flush();
    events.send(std::move(end));
    events.close();
  }

  void finish_with(CURLcode code) {
    if (code != CURLE_OK) {
      std::string_view cause = error[0] ? trim_blanks(error) : std::string_view(curl_easy_strerror(code));
      finish(End{request_failed(url, cause)});
      return;
    }
    if (!head_sent) {
      long response_code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response_code);
      status = static_cast<int>(response_code);
      send_head();
    }
    finish(End{});
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (transfer.head_sent)
    return length; // trailers after a chunked body
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    transfer.headers.clear();
    transfer.has_location = false;
    transfer.status = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        transfer.status = transfer.status * 10 + (line[i] - '0');
      }
    }
    return length;
  }
  if (line.empty()) {
    const bool interim = transfer.status >= 100 && transfer.status < 200;
    // libcurl follows every 3xx that names a Location, or fails the transfer when it may not; in both
    // cases this head is not the one the caller reads.
    const bool redirect =
        transfer.follows_redirects && transfer.status >= 300 && transfer.status < 400 && transfer.has_location;
    if (interim || redirect)
      return length;
    transfer.send_head();
    return length; // a caller that is gone is noticed at the first body bytes
  }
  if ((line.front() == ' ' || line.front() == '\t') && !transfer.headers.empty()) {
    // An obsolete folded continuation of the previous header.
    auto& value = transfer.headers.back().value;
    value.append(" ").append(trim_blanks(line));
    return length;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos)
    return length;
  Header header{std::string(trim_blanks(line.substr(0, colon))), std::string(trim_blanks(line.substr(colon + 1)))};
  if (equals_ignoring_ascii_case(header.name, "location") && !header.value.empty())
    transfer.has_location = true;
  transfer.headers.push_back(std::move(header));
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (!transfer.head_sent && !transfer.send_head())
    return 0;
  // Nobody reads any more: a short count makes libcurl end the transfer. There is no back-pressure:
  // the channel takes what arrives, as a whole body collected in memory would.
  if (length == 0 || transfer.reader_gone)
    return 0;
  // The bytes past the limit stay unread; the reader learns of the cut when it reaches the limit.
  if (transfer.body_limit && transfer.body_taken > *transfer.body_limit)
    return 0;
  transfer.body_taken += length;
  if (transfer.join_chunks) {
    transfer.pending.append(data, length);
    return length;
  }
  if (!transfer.events.send(BodyChunk{std::string(data, length)}))
    return 0;
  return length;
}

struct Add {
  std::unique_ptr<Transfer> transfer;
};
struct Remove {
  std::uint64_t id = 0;
};
using Command = std::variant<Add, Remove>;

} // namespace

struct Client::Impl {
  ClientOptions options;
  CURLM* multi = nullptr;
  std::atomic<std::uint64_t> next_id{1};

  std::mutex mutex;
  std::deque<Command> commands; // guarded by mutex
  bool stopping = false;        // guarded by mutex; once set, nothing more is queued

  std::mutex join_mutex;            // guards starting and joining the thread
  std::atomic<bool> started{false}; // set under join_mutex once `multi` and the thread exist
  std::thread thread;

  // Touched by the I/O thread only.
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active;

  explicit Impl(ClientOptions opts) : options(opts) {}

  ~Impl() {
    if (multi)
      curl_multi_cleanup(multi);
  }

  // The multi handle and the I/O thread are made for the first request, not with the client: a program that makes
  // no request (or not yet) neither loads libcurl nor keeps a thread for it. Why no request can be made: the
  // client is shut down, or libcurl (loaded only now) cannot be used; then each request fails with that cause.
  std::optional<std::string_view> start() {
    if (started.load(std::memory_order_acquire))
      return std::nullopt;
    std::lock_guard join_lock(join_mutex);
    if (started.load(std::memory_order_relaxed))
      return std::nullopt;
    {
      std::lock_guard lock(mutex);
      if (stopping)
        return kShutDown;
    }
    static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    if (!initialised)
      return "libcurl could not be initialised";
    multi = curl_multi_init();
    if (!multi)
      return "libcurl could not make a multi handle";
    // libcurl has no per-host limit on idle connections, only a cache for all hosts; its per-host cap
    // (CURLMOPT_MAX_HOST_CONNECTIONS) counts busy connections too and would queue concurrent streams.
    // The cache size stands in for "at most N idle connections per host", the usual case being few hosts.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, options.max_idle_connections);
    thread = std::thread([this] { run(); });
    pthread_setname_np(thread.native_handle(), "http-io");
    started.store(true, std::memory_order_release);
    return std::nullopt;
  }

  // False when the client is shut down; the command is then dropped.
  bool post(Command command) {
    {
      std::lock_guard lock(mutex);
      if (stopping)
        return false;
      commands.push_back(std::move(command));
    }
    curl_multi_wakeup(multi);
    return true;
  }

  void add(std::unique_ptr<Transfer> transfer) {
    if (CURLMcode code = curl_multi_add_handle(multi, transfer->easy); code != CURLM_OK) {
      transfer->finish(End{request_failed(transfer->url, curl_multi_strerror(code))});
      return;
    }
    auto id = transfer->id;
    active.emplace(id, std::move(transfer));
  }

  void remove(std::uint64_t id, std::string_view cause) {
    auto found = active.find(id);
    if (found == active.end())
      return; // already finished
    curl_multi_remove_handle(multi, found->second->easy);
    found->second->finish(End{request_failed(found->second->url, cause)});
    active.erase(found);
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE)
        continue;
      char* user = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &user);
      auto* transfer = reinterpret_cast<Transfer*>(user);
      CURLcode result = message->data.result; // `message` is invalid once the handle is removed
      curl_multi_remove_handle(multi, transfer->easy);
      transfer->finish_with(result);
      active.erase(transfer->id);
    }
  }

  void run() {
    for (;;) {
      std::deque<Command> batch;
      bool stop = false;
      {
        std::lock_guard lock(mutex);
        batch.swap(commands);
        stop = stopping;
      }
      for (auto& command : batch) {
        if (auto* add_command = std::get_if<Add>(&command)) {
          if (stop) {
            add_command->transfer->finish(End{request_failed(add_command->transfer->url, kShutDown)});
          } else {
            add(std::move(add_command->transfer));
          }
        } else {
          remove(std::get<Remove>(command).id, "the request was cancelled");
        }
      }
      if (stop) {
        for (auto& [id, transfer] : active) {
          curl_multi_remove_handle(multi, transfer->easy);
          transfer->finish(End{request_failed(transfer->url, kShutDown)});
        }
        active.clear();
        return;
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      for (auto& [id, transfer] : active)
        transfer->flush();
      collect_finished();
      // Sleeps until a socket is ready, libcurl's next timer, or curl_multi_wakeup from post().
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
};

struct Stream::State {
  std::weak_ptr<Client::Impl> client;
  std::uint64_t id = 0;
  std::string url;
  CancellationToken token;
  Receiver<StreamEvent> events;
  CancelRegistration cancel_registration;
  std::optional<End> end;
  std::optional<std::size_t> body_limit;
  std::size_t received = 0;
  std::shared_ptr<Handoff> handoff; // for a request that joins its chunks
};

Stream::Stream(std::unique_ptr<State> state) : state_(std::move(state)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    Stream dropped(std::move(*this)); // abandons the transfer this handle held
    state_ = std::move(other.state_);
  }
  return *this;
}

Stream::~Stream() {
  if (!state_)
    return;
  state_->cancel_registration = CancelRegistration();
  if (state_->end)
    return;
  if (auto client = state_->client.lock())
    client->post(Remove{state_->id});
}

StreamEvent Stream::receive() {
  auto& state = *state_;
  if (state.end)
    return *state.end;
  return accept(state.events.recv(state.token));
}

StreamEvent Stream::accept(std::optional<StreamEvent> event) {
  auto& state = *state_;
  if (!event)
    event = End{request_failed(state.url, "the transfer ended without a result")};
  if (auto* end = std::get_if<End>(&*event))
    state.end = *end;
  if (auto* chunk = std::get_if<BodyChunk>(&*event); chunk && cut_at_limit(*chunk, state.body_limit, state.received))
    end_truncated();
  return std::move(*event);
}

void Stream::end_truncated() {
  auto& state = *state_;
  // The rest is not wanted: the transfer ends now and its connection is closed.
  state.end = End{std::nullopt, true};
  state.cancel_registration = CancelRegistration();
  if (auto client = state.client.lock())
    client->post(Remove{state.id});
}

std::optional<End> Stream::consume(const std::function<bool(BodyChunk&)>& on_chunk) {
  auto& state = *state_;
  Handoff* const handoff = state.handoff.get();
  // Whether the I/O thread holds `on_chunk`; it is taken back before this returns or throws.
  struct HandedOver {
    Handoff* handoff;
    bool held = false;
    void take_back() {
      if (!held)
        return;
      std::lock_guard lock(handoff->mutex);
      handoff->consumer = nullptr;
      held = false;
    }
    ~HandedOver() { take_back(); }
  } handed{handoff};

  for (;;) {
    // Chunks queued before a cancellation are not handed to the consumer, and the end the cancellation queues is
    // not returned as the transfer's: a cancelled reader ends by `Cancelled`, as `receive` makes it.
    if (!state.end)
      state.token.check();
    std::optional<StreamEvent> event;
    if (handoff && !handed.held && !state.end) {
      std::lock_guard lock(handoff->mutex);
      if (std::optional<StreamEvent> queued = state.events.try_recv()) {
        state.token.check();
        event = accept(std::move(queued));
      } else {
        handoff->stopped = handoff->truncated = false;
        handoff->failure = nullptr;
        handoff->consumer = &on_chunk;
        handoff->chat_id = CURRENT_CHAT_ID.get();
        handoff->received = &state.received;
        handoff->body_limit = state.body_limit;
        handed.held = true;
        continue;
      }
    }
    if (!event)
      event = receive();
    if (auto* end = std::get_if<End>(&*event))
      return std::move(*end);
    if (handed.held) {
      std::unique_lock lock(handoff->mutex);
      if (!handoff->stopped && !handoff->consumer) {
        // The I/O thread let go of it and queued this chunk: the output is backed up.
        handed.held = false;
      } else if (handoff->stopped) {
        handed.held = false; // the I/O thread has let go of it
        if (handoff->failure)
          std::rethrow_exception(handoff->failure);
        if (!handoff->truncated)
          return std::nullopt;
        lock.unlock();
        end_truncated();
        return state.end;
      }
    }
    // A chunk this thread reads: one queued before the hand-over, or of a request that does not join its chunks.
    if (auto* chunk = std::get_if<BodyChunk>(&*event); chunk && !chunk->bytes.empty() && !on_chunk(*chunk))
      return std::nullopt;
  }
}

bool Stream::truncated() const {
  return state_->end && state_->end->truncated;
}

Result<std::string> Stream::read_body() {
  std::string body;
  for (;;) {
    StreamEvent event = receive();
    if (auto* chunk = std::get_if<BodyChunk>(&event)) {
      body += chunk->bytes;
    } else if (auto* end = std::get_if<End>(&event)) {
      if (end->failure)
        return tl::unexpected(*end->failure);
      return body;
    }
  }
}

const std::string& Stream::url() const {
  return state_->url;
}

namespace {

// API key headers libcurl does not know as credentials: it drops Authorization and Cookie when a redirect
// leads to another host, but would send these along.
bool is_unguarded_key_header(std::string_view name) {
  return equals_ignoring_ascii_case(name, "x-goog-api-key") || equals_ignoring_ascii_case(name, "x-api-key") ||
         equals_ignoring_ascii_case(name, "api-key");
}

// Sets up the easy handle of `transfer`; the failure text when an option is refused.
std::optional<Error> configure(Transfer& transfer, const Request& request, const ClientOptions& options) {
  CURL* easy = transfer.easy;
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK)
      code = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_URL, transfer.url.c_str());
  set(CURLOPT_PRIVATE, static_cast<void*>(&transfer));
  set(CURLOPT_ERRORBUFFER, transfer.error);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A request carrying such a key follows no redirect: the redirect is its answer, and the key stays with the
  // host it was meant for.
  transfer.follows_redirects = follows_redirects(request);
  set(CURLOPT_FOLLOWLOCATION, transfer.follows_redirects ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_ACCEPT_ENCODING, ""); // every encoding this libcurl decodes
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_connection_age.count()));
  // Proxies come from the environment and the CA store is libcurl's system default: nothing is set.
  // A CONNECT tunnel's own answer is not the response the caller asked for.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));

  const std::string& method = request.method;
  if (request.no_body || method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    const bool carries_body = !transfer.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (carries_body) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.body.size()));
      set(CURLOPT_POSTFIELDS, transfer.body.data());
    }
    if (method != "GET" && method != "POST") {
      set(CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET" && carries_body) {
      set(CURLOPT_CUSTOMREQUEST, "GET");
    }
  }
  if (request.timeout)
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  if (request.connect_timeout)
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count()));

  if (auto checked = check_header_lines(request); !checked)
    return std::move(checked.error());
  bool has_expect = false;
  bool has_content_type = false;
  for (const auto& header : request.headers) {
    has_expect = has_expect || equals_ignoring_ascii_case(header.name, "expect");
    has_content_type = has_content_type || equals_ignoring_ascii_case(header.name, "content-type");
    // "Name:" would remove the header; "Name;" is libcurl's form for an empty value.
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    curl_slist* appended = curl_slist_append(transfer.header_list, line.c_str());
    if (!appended)
      return request_failed(transfer.url, "out of memory");
    transfer.header_list = appended;
  }
  if (request.no_default_content_type && !has_content_type) {
    curl_slist* appended = curl_slist_append(transfer.header_list, "Content-Type:");
    if (!appended)
      return request_failed(transfer.url, "out of memory");
    transfer.header_list = appended;
  }
  // libcurl would otherwise wait up to a second for "100 Continue" before sending a large body.
  if (!has_expect) {
    curl_slist* appended = curl_slist_append(transfer.header_list, "Expect:");
    if (!appended)
      return request_failed(transfer.url, "out of memory");
    transfer.header_list = appended;
  }
  set(CURLOPT_HTTPHEADER, transfer.header_list);

  if (code != CURLE_OK)
    return request_failed(transfer.url, curl_easy_strerror(code));
  return std::nullopt;
}

} // namespace

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(options)) {}

Client::~Client() {
  shutdown();
}

void Client::shutdown() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  std::lock_guard join_lock(impl_->join_mutex);
  if (!impl_->started.load())
    return; // never started, and now never will
  curl_multi_wakeup(impl_->multi);
  if (impl_->thread.joinable())
    impl_->thread.join();
}

Stream Client::stream(Request request, const CancellationToken& token) {
  token.check();
  auto state = std::make_unique<Stream::State>();
  state->client = impl_;
  state->id = impl_->next_id.fetch_add(1);
  state->url = request.url;
  state->token = token;
  state->body_limit = request.body_limit;

  auto transfer = std::make_unique<Transfer>();
  transfer->id = state->id;
  transfer->url = request.url;
  transfer->body = std::move(request.body);
  transfer->join_chunks = request.join_chunks;
  if (request.join_chunks) {
    transfer->handoff = std::make_shared<Handoff>();
    state->handoff = transfer->handoff;
  }
  transfer->body_limit = request.body_limit;
  auto [sender, receiver] = make_channel<StreamEvent>();
  transfer->events = std::move(sender);
  state->events = std::move(receiver);

  if (auto unusable = impl_->start()) {
    state->end = End{request_failed(state->url, *unusable)};
    return Stream(std::move(state));
  }
  transfer->easy = curl_easy_init();
  std::optional<Error> refused =
      transfer->easy ? configure(*transfer, request, impl_->options) : request_failed(request.url, "out of memory");
  if (refused) {
    transfer->finish(End{std::move(*refused)});
    return Stream(std::move(state));
  }
  if (!impl_->post(Add{std::move(transfer)})) {
    // Not queued: the transfer was dropped with the command.
    state->end = End{request_failed(state->url, kShutDown)};
    return Stream(std::move(state));
  }
  // Registered after the transfer is queued, so a token cancelled meanwhile removes it right after.
  state->cancel_registration = token.on_cancel([weak = std::weak_ptr<Impl>(impl_), id = state->id] {
    if (auto client = weak.lock())
      client->post(Remove{id});
  });
  return Stream(std::move(state));
}

Result<Response> Client::send(Request request, const CancellationToken& token) {
  Stream stream = this->stream(std::move(request), token);
  Response response;
  for (;;) {
    StreamEvent event = stream.receive();
    if (auto* head = std::get_if<Head>(&event)) {
      response.status = head->status;
      response.headers = std::move(head->headers);
      response.url = std::move(head->url);
    } else if (auto* chunk = std::get_if<BodyChunk>(&event)) {
      response.body += chunk->bytes;
    } else {
      auto& end = std::get<End>(event);
      if (end.failure)
        return tl::unexpected(std::move(*end.failure));
      response.truncated = end.truncated;
      return response;
    }
  }
}

bool follows_redirects(const Request& request) {
  return request.follow_redirects &&
         std::none_of(request.headers.begin(), request.headers.end(),
                      [](const Header& header) { return is_unguarded_key_header(header.name); });
}

Result<void> check_header_lines(const Request& request) {
  for (const auto& header : request.headers) {
    // A line break would end the header early and start one of the caller's choosing; a NUL would cut it short.
    constexpr std::string_view breaks("\r\n\0", 3);
    if (header.name.find_first_of(breaks) != std::string::npos)
      return tl::unexpected(request_failed(request.url, "a header name holds a carriage return, line feed or NUL"));
    if (header.value.find_first_of(breaks) != std::string::npos)
      return tl::unexpected(request_failed(
          request.url, fmt::format("the value of header `{}` holds a carriage return, line feed or NUL", header.name)));
  }
  return {};
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (equals_ignoring_ascii_case(header.name, name))
      return std::string_view(header.value);
  }
  return std::nullopt;
}

std::shared_ptr<Client> shared_client() {
  static const std::shared_ptr<Client> client = std::make_shared<Client>();
  return client;
}

} // namespace morvane::http
