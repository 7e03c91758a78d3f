#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "http/client.hpp"
#include "http/line_splitter.hpp"
#include "mcp/transports.hpp"

namespace morvane::commands::mcp_client::manager {

namespace {

using namespace std::chrono_literals;

// "scheme://host:port" of an absolute http or https URL, lower case, the scheme's port filled in; empty for
// anything else.
std::string origin_of(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos)
    return "";
  const std::string scheme = ascii_lowercase(url.substr(0, colon));
  if (scheme != "http" && scheme != "https")
    return "";
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  if (authority.empty())
    return "";
  std::string host = ascii_lowercase(authority);
  const auto bracket = host.rfind(']');
  const auto port = host.rfind(':');
  if (port == std::string::npos || (bracket != std::string::npos && port < bracket))
    host += scheme == "http" ? ":80" : ":443";
  return scheme + "://" + host;
}

// The address a redirect from `url` to `location` leads to: `location` itself when absolute, else resolved against
// `url` (a scheme-relative reference, an absolute path or a relative path).
std::string redirect_target(std::string_view url, std::string_view location) {
  const auto scheme_end = location.find(':');
  if (scheme_end != std::string_view::npos && location.substr(scheme_end).starts_with("://") &&
      location.substr(0, scheme_end).find_first_of("/?#") == std::string_view::npos)
    return std::string(location);
  const auto colon = url.find("://");
  if (location.starts_with("//"))
    return std::string(url.substr(0, colon + 1)) + std::string(location);
  const auto path_start = url.find('/', colon + 3);
  const std::string_view origin = url.substr(0, path_start);
  if (location.starts_with("/"))
    return std::string(origin) + std::string(location);
  std::string_view path = path_start == std::string_view::npos ? std::string_view("/") : url.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  return std::string(origin) + std::string(path.substr(0, path.rfind('/') + 1)) + std::string(location);
}

// The body up to `limit` bytes, and whether it went on past them (the rest is not read: dropping the stream ends
// the transfer).
Result<std::pair<std::string, bool>> read_at_most(http::Stream& stream, std::size_t limit) {
  std::string body;
  for (;;) {
    auto event = stream.receive();
    if (auto* chunk = std::get_if<http::BodyChunk>(&event)) {
      if (body.size() + chunk->bytes.size() > limit) {
        body.append(chunk->bytes, 0, limit - body.size());
        return std::pair{std::move(body), true};
      }
      body += chunk->bytes;
    } else if (auto* end = std::get_if<http::End>(&event); end && end->failure) {
      return tl::unexpected(*end->failure);
    } else if (end) {
      return std::pair{std::move(body), false};
    }
  }
}

// Reads the server's event stream: every "data" field of an event of type "message" is one JSON-RPC message.
class EventReader {
public:
  // False once an event or a line of one has grown past the message limit.
  template <class Deliver> bool push(std::string_view bytes, const Deliver& deliver) {
    for (auto& line : lines_.push(bytes))
      take(std::move(line), deliver);
    return lines_.pending_size() <= kMessageLimit && data_.size() <= kMessageLimit;
  }
  template <class Deliver> void finish(const Deliver& deliver) {
    if (auto rest = lines_.finish())
      take(std::move(*rest), deliver);
    take("", deliver);
  }

private:
  template <class Deliver> void take(std::string line, const Deliver& deliver) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.empty()) {
      if (has_data_ && (event_.empty() || event_ == "message"))
        deliver(data_);
      data_.clear();
      event_.clear();
      has_data_ = false;
      return;
    }
    if (line.front() == ':')
      return;
    auto colon = line.find(':');
    std::string field = line.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ')
      value.erase(0, 1);
    if (field == "data") {
      if (has_data_)
        data_ += '\n';
      data_ += value;
      has_data_ = true;
    } else if (field == "event") {
      event_ = value;
    }
  }

  http::LineSplitter lines_;
  std::string data_;
  std::string event_;
  bool has_data_ = false;
};

class HttpTransport : public McpTransport {
public:
  HttpTransport(std::string url, std::vector<std::pair<std::string, std::string>> headers)
      : url_(std::move(url)), headers_(std::move(headers)), client_(std::make_unique<http::Client>()) {}
  ~HttpTransport() override { close(); }

  void start(TransportSink* sink) override { sink_ = sink; }

  tl::expected<void, std::string> send(const nlohmann::json& message) override {
    std::lock_guard lock(mutex_);
    if (closed_)
      return tl::unexpected(std::string("Connection closed"));
    std::erase_if(posts_, [](const TaskHandle& task) { return task.finished(); });
    // Every POST runs on its own task: the answer may come as an event stream that stays open while the server
    // works, and the caller waits for it with its own deadline.
    posts_.push_back(Runtime::global().spawn([this, message](const CancellationToken& token) { post(message, token); },
                                             SpawnOptions{token_.child(), std::nullopt, "mcp-http"}));
    return {};
  }

  void set_protocol_version(const std::string& version) override {
    std::lock_guard lock(mutex_);
    protocol_version_ = version;
  }

  void close() override {
    std::vector<TaskHandle> posts;
    std::optional<std::string> session;
    {
      std::lock_guard lock(mutex_);
      if (closed_)
        return;
      closed_ = true;
      posts.swap(posts_);
      session = session_id_;
    }
    token_.cancel();
    for (const auto& post : posts)
      post.wait();
    if (session) {
      // Ends the server's session; an old server that does not know DELETE answers 405, which is fine.
      http::Request end{"DELETE", url_, request_headers(), "", 5000ms, 5000ms};
      end.follow_redirects = false;
      (void)client_->send(std::move(end));
    }
    client_->shutdown();
    if (sink_)
      sink_->on_closed("Connection closed");
  }

private:
  http::Headers request_headers() {
    http::Headers headers;
    for (const auto& [name, value] : headers_)
      headers.push_back({name, value});
    headers.push_back({"Accept", "application/json, text/event-stream"});
    std::lock_guard lock(mutex_);
    if (session_id_)
      headers.push_back({"Mcp-Session-Id", *session_id_});
    if (protocol_version_)
      headers.push_back({"MCP-Protocol-Version", *protocol_version_});
    return headers;
  }

  void deliver(std::string_view text) {
    auto message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded())
      return;
    if (message.is_array()) {
      for (const auto& part : message)
        sink_->on_message(part);
    } else {
      sink_->on_message(message);
    }
  }

  void post(const nlohmann::json& message, const CancellationToken& token) {
    std::optional<std::int64_t> id;
    if (message.contains("method") && message.contains("id") && message["id"].is_number_integer())
      id = message["id"].get<std::int64_t>();
    auto fail = [&](const std::string& reason, bool reached = true) {
      if (id)
        sink_->on_request_failed(*id, reason, reached);
    };
    std::string target = url_;
    std::optional<http::Stream> stream;
    http::StreamEvent first;
    // Redirects are followed here, not by the client, so that the configured headers stay within the origin.
    for (int hops = 0;; ++hops) {
      http::Request request;
      request.method = "POST";
      request.url = target;
      request.headers = request_headers();
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      request.follow_redirects = false;
      stream.emplace(client_->stream(std::move(request), token));
      first = stream->receive();
      if (auto* end = std::get_if<http::End>(&first)) {
        fail(end->failure ? end->failure->message : "the server sent no answer");
        return;
      }
      const auto& head = std::get<http::Head>(first);
      auto location = http::find_header(head.headers, "location");
      if (head.status < 300 || head.status >= 400 || !location)
        break;
      if (hops == 10) {
        fail("Maximum (10) redirects followed", false);
        return;
      }
      std::string next = redirect_target(target, *location);
      if (origin_of(next).empty() || origin_of(next) != origin_of(url_)) {
        fail(fmt::format("HTTP status {}: the server redirected to another origin ({}); the request is not sent there",
                         head.status, next),
             false);
        return;
      }
      target = std::move(next);
    }
    const auto& head = std::get<http::Head>(first);
    if (message.value("method", "") == "initialize") {
      if (auto session = http::find_header(head.headers, "mcp-session-id")) {
        std::lock_guard lock(mutex_);
        session_id_ = std::string(*session);
      }
    }
    if (head.status < 200 || head.status >= 300) {
      auto body = read_at_most(*stream, 500);
      // A client error is the server refusing the request before handling it (the 404 of a session it no longer
      // knows, after a restart); a server error may come from a tool that already acted.
      fail(fmt::format("HTTP status {}: {}", head.status, body ? body->first : body.error().message),
           head.status >= 500);
      return;
    }
    constexpr std::string_view kEventStream = "text/event-stream";
    const std::string_view type = http::find_header(head.headers, "content-type").value_or("");
    if (equals_ignoring_ascii_case(type.substr(0, kEventStream.size()), kEventStream)) {
      EventReader events;
      auto on_event = [this](const std::string& data) { deliver(data); };
      for (;;) {
        auto event = stream->receive();
        if (auto* chunk = std::get_if<http::BodyChunk>(&event)) {
          if (!events.push(chunk->bytes, on_event)) {
            sink_->on_closed(std::string(kMessageTooLarge));
            return;
          }
          continue;
        }
        if (auto* end = std::get_if<http::End>(&event)) {
          events.finish(on_event);
          if (!end->ok())
            fail(end->failure->message);
        }
        break;
      }
    } else {
      auto body = read_at_most(*stream, kMessageLimit);
      if (!body) {
        fail(body.error().message);
        return;
      }
      if (body->second) {
        sink_->on_closed(std::string(kMessageTooLarge));
        return;
      }
      if (!body->first.empty())
        deliver(body->first);
    }
    // An answer delivered above makes this a no-op; otherwise the request would wait in vain.
    fail("the server answered without a result for the request");
  }

  const std::string url_;
  const std::vector<std::pair<std::string, std::string>> headers_;
  std::unique_ptr<http::Client> client_;
  TransportSink* sink_ = nullptr;
  CancellationToken token_;
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<TaskHandle> posts_;
  std::optional<std::string> session_id_;
  std::optional<std::string> protocol_version_;
};

} // namespace

std::unique_ptr<McpTransport> make_http_transport(std::string url,
                                                  std::vector<std::pair<std::string, std::string>> headers) {
  return std::make_unique<HttpTransport>(std::move(url), std::move(headers));
}

} // namespace morvane::commands::mcp_client::manager
