#pragma once

// A summarizer provider on loopback that answers by what a request carries: the test's script sees each request's
// user text (and whether it is the merge request) and decides the answer, so parallel requests, which arrive in
// any order, can still be told apart. Every request body is kept.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/test_server.hpp"

namespace morvane::llm_test {

struct SummarizerReply {
  int status = 200;
  // The streamed answer text for a 2xx status, the body otherwise.
  std::string text;
  // A 2xx answer that stops after its first event and holds the connection until the client leaves.
  bool stall = false;
};

class ScriptedSummarizer {
public:
  // `user_text` is the request's user message; `nth` counts the requests whose user text was the same, from 1.
  using Script = std::function<SummarizerReply(const std::string& user_text, bool merge, int nth)>;

  explicit ScriptedSummarizer(Script script) : script_(std::move(script)) {
    server_.route("/v1/chat/completions", [this](const testing::ScriptedRequest& request, testing::Responder& out) {
      const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
      std::string user;
      std::string system;
      if (body.is_object() && body.contains("messages") && body["messages"].size() == 2) {
        system = body["messages"][0].value("content", "");
        user = body["messages"][1].value("content", "");
      }
      const bool merge = system.starts_with("You are a conversation summarizer. Multiple partial summaries");
      int nth = 0;
      {
        std::lock_guard lock(mutex_);
        bodies_.push_back(body);
        nth = ++seen_[user];
      }
      const SummarizerReply reply = script_(user, merge, nth);
      if (reply.status < 200 || reply.status > 299) {
        out.respond(reply.status, {{"Content-Type", "application/json"}}, reply.text);
        return;
      }
      out.start(reply.status, {{"Content-Type", "text/event-stream"}});
      const nlohmann::json chunk = {{"choices", {{{"index", 0}, {"delta", {{"content", reply.text}}}}}}};
      out.chunk("data: " + chunk.dump() + "\n\n");
      if (reply.stall) {
        out.wait_until_peer_closes(std::chrono::seconds(30));
        return;
      }
      out.chunk("data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5,\"total_tokens\":15}}"
                "\n\ndata: [DONE]\n\n");
      out.finish();
    });
  }

  // The chat-completions base URL to point a provider at.
  std::string base_url() const { return server_.url("/v1"); }

  std::vector<nlohmann::json> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

private:
  Script script_;
  std::mutex mutex_;
  std::vector<nlohmann::json> bodies_;
  std::map<std::string, int> seen_;
  testing::TestServer server_;
};

} // namespace morvane::llm_test
