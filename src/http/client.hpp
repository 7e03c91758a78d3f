#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/cancellation.hpp"
#include "core/error.hpp"

namespace morvane::http {

struct Header {
  std::string name;
  std::string value;

  friend bool operator==(const Header&, const Header&) = default;
};

// Headers in the order they were sent; a name may repeat.
using Headers = std::vector<Header>;

// The value of the first header called `name` (compared without regard to ASCII case).
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Raw bytes; sent for POST, PUT and PATCH even when empty (as Content-Length: 0), and for any other
  // method when not empty.
  std::string body;
  // Limit on the whole transfer, body included: a stream that must stay open for long sets none.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Ask for the head only (a HEAD request whatever `method` says).
  bool no_body = false;
  // The most body bytes the caller takes: the body stops there, the transfer is ended, and the End says it was cut.
  // Every body read for a tool or a command sets one (`kToolBodyLimit`), so that no page can exhaust the memory.
  std::optional<std::size_t> body_limit;
  // Send a body without the form type libcurl would otherwise add when the headers name no Content-Type.
  bool no_default_content_type = false;
  // False: no redirect is followed; a redirect is the answer, for callers that judge where their headers may go.
  bool follow_redirects = true;
  // The body bytes of one pass of the I/O thread over its connections come as one chunk, not one per chunk the
  // server sent: for a reader that finds its own boundaries (lines), which each chunk would otherwise wake.
  bool join_chunks = false;
};

// Whether the request's transfer follows redirects: not when it asks for none, nor when it carries an API key
// header ("x-goog-api-key", "x-api-key", "api-key") that libcurl would send on to another host.
bool follows_redirects(const Request& request);

// Refuses a request whose header names or values hold a carriage return, line feed or NUL: "Request to {url}
// failed: ..." for the first such header.
Result<void> check_header_lines(const Request& request);

// The status and headers of the final response, after redirects, and the address that answered it.
struct Head {
  int status = 0;
  Headers headers;
  std::string url;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  // The address of the final response: the request's own when no redirect was followed.
  std::string url;
  // The body stopped at the request's `body_limit`.
  bool truncated = false;
};

// The body limit of every request made for a tool or a command (pages, APIs, model lists): 10 MB. Pages are cut
// there; what must be whole (JSON answers) fails to parse.
inline constexpr std::size_t kToolBodyLimit = 10'000'000;

struct BodyChunk {
  std::string bytes;
};

// The last event of a stream: `failure` is empty when the body arrived whole.
struct End {
  std::optional<Error> failure;
  // The body stopped at the request's `body_limit`; the transfer was ended there.
  bool truncated = false;
  bool ok() const { return !failure.has_value(); }
};

// What a stream yields, in this order: one Head, any number of BodyChunk, one End. A transfer that fails
// before its head arrives yields End alone.
using StreamEvent = std::variant<Head, BodyChunk, End>;

class Client;

// One transfer in flight, read by one consumer. Dropping the handle before the End abandons the transfer:
// the I/O thread removes it and its connection is closed.
class Stream {
public:
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  // Blocks for the next event. Cancelling the request's token makes this throw morvane::Cancelled at
  // once (and the transfer is removed at once); after the End, the End is returned again.
  StreamEvent receive();

  // Reads the rest of the body through `on_chunk`, which returns false to stop there. For a request that joins its
  // chunks, what arrives once everything before it has been read is handed to `on_chunk` on the I/O thread as it
  // comes, with the caller's chat id for its log lines, instead of waking this thread for every chunk: a stream
  // its server paces then costs one wake-up per chunk, not two. The End, or nothing when `on_chunk` stopped the
  // reading. Throws morvane::Cancelled as `receive` does, once no call of `on_chunk` is under way, and what
  // `on_chunk` threw.
  std::optional<End> consume(const std::function<bool(BodyChunk&)>& on_chunk);

  // Reads the rest of the body (for a consumer that only needs all of it, such as an error answer), up to the
  // request's body limit (`truncated` then tells). Returns the failure text when the transfer fails. Throws
  // morvane::Cancelled.
  Result<std::string> read_body();

  // The body stopped at the request's body limit.
  bool truncated() const;

  const std::string& url() const;

private:
  friend class Client;
  struct State;
  explicit Stream(std::unique_ptr<State> state);
  // Takes an event from the queue: records the End, and cuts a chunk at the body limit.
  StreamEvent accept(std::optional<StreamEvent> event);
  // The body reached the request's limit: the End says it was cut, and the transfer is removed.
  void end_truncated();
  std::unique_ptr<State> state_;
};

struct ClientOptions {
  // Pooled connections unused this long are closed instead of reused.
  std::chrono::seconds idle_connection_age{600};
  // Size of the connection cache that keeps idle connections for reuse (see client.cpp for why this is
  // a total, not a per-host, limit).
  long max_idle_connections = 32;
};

// The HTTP client: one libcurl multi handle driven by one I/O thread, so every transfer shares one
// connection pool (HTTP/2 streams are multiplexed on one connection). Callers block only on their own
// stream's channel; no libcurl callback ever blocks. The handle and the thread (and libcurl itself) are made
// for the first request.
//
// Transfers follow at most 10 redirects (none when the request carries an "x-goog-api-key", "x-api-key" or
// "api-key" header: the redirect is then the answer), speak only http and https (redirects included), decode
// compressed bodies, take proxies from the environment (http_proxy, https_proxy, no_proxy, ...), verify
// TLS peers against the system CA store and use HTTP/2 over TLS when the server offers it.
//
// Failure texts read "Request to {url} failed: {cause}". A non-2xx status is not a failure: it arrives
// as the head's status.
class Client {
public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts a transfer; its events arrive through the returned handle. Throws morvane::Cancelled when the
  // token is already cancelled.
  Stream stream(Request request, const CancellationToken& token = never_cancelled());

  // A whole exchange: the final status, headers and body. Throws morvane::Cancelled when the token is
  // cancelled before the end.
  Result<Response> send(Request request, const CancellationToken& token = never_cancelled());

  // Fails every pending transfer ("the HTTP client was shut down") and joins the I/O thread. Later
  // requests fail at once. Called by the destructor; safe to call more than once.
  void shutdown();

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
};

// The process-wide client, made with default options on first use; the set-up step stores it in the
// application state so every subsystem shares its connections.
std::shared_ptr<Client> shared_client();

} // namespace morvane::http
