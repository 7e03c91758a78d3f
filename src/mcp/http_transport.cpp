#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "http/client.hpp"
#include "http/line_splitter.hpp"
#include "mcp/transports.hpp"

namespace morvane::commands::mcp_client::manager {

namespace {

using namespace std::chrono_literals;

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size())
    return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
      return false;
  return true;
}

// Reads the server's event stream: every "data" field of an event of type "message" is one JSON-RPC message.
class EventReader {
public:
  template <class Deliver> void push(std::string_view bytes, const Deliver& deliver) {
    for (auto& line : lines_.push(bytes))
      take(std::move(line), deliver);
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
    auto fail = [&](const std::string& reason) {
      if (id)
        sink_->on_request_failed(*id, reason);
    };
    http::Request request;
    request.method = "POST";
    request.url = url_;
    request.headers = request_headers();
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto stream = client_->stream(std::move(request), token);
    auto first = stream.receive();
    if (auto* end = std::get_if<http::End>(&first)) {
      fail(end->failure ? end->failure->message : "the server sent no answer");
      return;
    }
    const auto& head = std::get<http::Head>(first);
    if (message.value("method", "") == "initialize") {
      if (auto session = http::find_header(head.headers, "mcp-session-id")) {
        std::lock_guard lock(mutex_);
        session_id_ = std::string(*session);
      }
    }
    if (head.status < 200 || head.status >= 300) {
      auto body = stream.read_body();
      std::string text = body ? *body : body.error().message;
      if (text.size() > 500)
        text.resize(500);
      fail(fmt::format("HTTP status {}: {}", head.status, text));
      return;
    }
    auto type = http::find_header(head.headers, "content-type").value_or("");
    if (starts_with_ci(type, "text/event-stream")) {
      EventReader events;
      auto on_event = [this](const std::string& data) { deliver(data); };
      for (;;) {
        auto event = stream.receive();
        if (auto* chunk = std::get_if<http::BodyChunk>(&event)) {
          events.push(chunk->bytes, on_event);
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
      auto body = stream.read_body();
      if (!body) {
        fail(body.error().message);
        return;
      }
      if (!body->empty())
        deliver(*body);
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
