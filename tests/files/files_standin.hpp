#pragma once

// A scripted stand-in for the Gemini Files service on loopback: upload, list, one file's metadata and delete, each
// answering with what the test scripts and keeping every request it got.

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../http/test_server.hpp"

namespace morvane::files_test {

struct Answer {
  int status = 200;
  std::string body;
};

class FilesStandin {
public:
  FilesStandin() {
    server_.route("/upload/v1beta/files",
                  [this](const auto& request, auto& responder) { reply(request, responder, upload); });
    server_.route("/v1beta/files", [this](const auto& request, auto& responder) { reply(request, responder, list); });
  }
  // Answers "/v1beta/files/{id}" from `answers` in turn (the last one again once they run out).
  void file_route(const std::string& id, std::vector<Answer> answers) {
    auto queue = std::make_shared<std::deque<Answer>>(answers.begin(), answers.end());
    server_.route("/v1beta/files/" + id, [this, queue](const auto& request, auto& responder) {
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        answer = queue->front();
        if (queue->size() > 1)
          queue->pop_front();
      }
      reply(request, responder, answer);
    });
  }
  std::vector<testing::ScriptedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t count(const std::string& method, const std::string& target) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : requests_)
      n += r.method == method && r.target == target;
    return n;
  }
  std::string url() const { return server_.url(""); }

  Answer upload;
  Answer list{200, R"({"files": []})"};

private:
  void reply(const testing::ScriptedRequest& request, testing::Responder& responder, const Answer& scripted) {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      answer = scripted;
    }
    responder.respond(answer.status, {{"Content-Type", "application/json"}}, answer.body);
  }

  testing::TestServer server_;
  mutable std::mutex mutex_;
  std::vector<testing::ScriptedRequest> requests_;
};

} // namespace morvane::files_test
