#pragma once

// Loopback stand-ins for the providers' model lists and the Gemini API, and an environment that points every catalog
// provider at a dead loopback port unless a test points it at a stand-in.

#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/test_server.hpp"
#include "providers/catalog.hpp"
#include "providers/endpoints.hpp"
#include "support/scoped_env.hpp"

namespace morvane::providers::testing {

// Nothing listens on the discard port of the loopback address.
inline constexpr const char* kDeadOrigin = "http://127.0.0.1:9";

// Every catalog provider (and the local server) at the dead address for the fixture's lifetime; `point` moves one
// provider to a stand-in.
class ProviderEnvironment {
public:
  ProviderEnvironment() {
    for (const auto& provider : provider_list())
      point(provider.id, kDeadOrigin);
    point("ollama", kDeadOrigin);
  }
  void point(const std::string& provider_id, const std::string& origin) {
    const std::string name = base_url_variable(provider_id);
    guards_.erase(name);
    guards_.emplace(name, std::make_unique<test_support::ScopedEnv>(name.c_str(), origin.c_str()));
  }

private:
  std::map<std::string, std::unique_ptr<test_support::ScopedEnv>> guards_;
};

// The requests a stand-in received, in arrival order.
class RequestLog {
public:
  void add(const morvane::testing::ScriptedRequest& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  std::vector<morvane::testing::ScriptedRequest> all() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

private:
  mutable std::mutex mutex_;
  std::vector<morvane::testing::ScriptedRequest> requests_;
};

inline void respond_json(morvane::testing::Responder& out, int status, const nlohmann::json& body) {
  out.respond(status, {{"Content-Type", "application/json"}}, body.dump());
}

// A deterministic stand-in for a sentence embedding: a hashed bag of the text's words (ASCII letters and digits,
// lower case) over 768 values, each word adding +1 or -1 at its hash, scaled to unit length. Texts sharing words
// are near in cosine distance; texts sharing none are about orthogonal. The "search_query: " and
// "search_document: " prefixes are not words of the text.
inline std::vector<float> hashed_embedding(std::string_view text) {
  for (std::string_view prefix : {"search_query: ", "search_document: "})
    if (text.starts_with(prefix))
      text.remove_prefix(prefix.size());
  std::vector<float> vector(768, 0.0f);
  std::string word;
  auto add = [&] {
    if (word.empty())
      return;
    std::uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : word)
      hash = (hash ^ c) * 1099511628211ull;
    vector[hash % 768] += (hash >> 32) & 1 ? 1.0f : -1.0f;
    word.clear();
  };
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)))
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    else
      add();
  }
  add();
  double norm = 0;
  for (float value : vector)
    norm += double(value) * value;
  if (norm == 0) {
    vector[0] = 1.0f;
    return vector;
  }
  for (float& value : vector)
    value = static_cast<float>(value / std::sqrt(norm));
  return vector;
}

// The local Ollama server: /api/tags lists `tags`; /api/show answers the model named in its body from `shown`
// (500 for a name without an entry, 404 for a name in `unknown`); /api/embeddings answers `hashed_embedding` of the
// prompt, refuses a prompt longer than `context_bytes` (when set) with Ollama's context-length error, and answers
// every request with `embedding_status` instead when set (404: the model is not pulled), and with 500 a prompt holding
// "@@fail@@" while `fail_marked` is set. `embedding_delay_ms` holds each answer back; while `embeddings_down` is set
// the connection is closed without an answer, as a server that went away mid-request leaves it.
struct OllamaStandIn {
  morvane::testing::TestServer server;
  RequestLog log;
  std::vector<std::string> tags;
  std::map<std::string, nlohmann::json> shown;
  std::set<std::string> unknown;
  std::string tags_body; // replaces the list when set
  std::atomic<std::size_t> context_bytes{0};
  std::atomic<int> embedding_status{0};
  std::atomic<int> embedding_delay_ms{0};
  std::atomic<bool> fail_marked{false};
  std::atomic<bool> embeddings_down{false};
  RequestLog embedding_log;

  OllamaStandIn() {
    server.route("/api/embeddings", [this](const auto& request, auto& out) {
      embedding_log.add(request);
      if (int delay = embedding_delay_ms.load(); delay > 0 && !out.sleep_for(std::chrono::milliseconds(delay)))
        return;
      if (embeddings_down)
        return;
      if (int status = embedding_status.load(); status != 0)
        return respond_json(out, status, {{"error", "model \"nomic-embed-text\" not found, try pulling it first"}});
      auto body = nlohmann::json::parse(request.body, nullptr, false);
      std::string prompt;
      if (body.is_object() && body.contains("prompt") && body["prompt"].is_string())
        prompt = body.value("prompt", std::string());
      if (fail_marked && prompt.find("@@fail@@") != std::string::npos)
        return respond_json(out, 500, {{"error", "the model failed"}});
      if (auto odd = odd_answer(prompt))
        return respond_json(out, 200, {{"embedding", *odd}});
      if (std::size_t limit = context_bytes.load(); limit > 0 && prompt.size() > limit)
        return respond_json(out, 500, {{"error", "the input length exceeds the context length"}});
      respond_json(out, 200, {{"embedding", hashed_embedding(prompt)}});
    });
    server.route("/api/tags", [this](const auto& request, auto& out) {
      log.add(request);
      if (!tags_body.empty())
        return out.respond(200, {{"Content-Type", "application/json"}}, tags_body);
      nlohmann::json models = nlohmann::json::array();
      for (const auto& name : tags)
        models.push_back({{"name", name},
                          {"model", name},
                          {"modified_at", "2026-11-02T10:00:00Z"},
                          {"size", 2019393189},
                          {"digest", "a80c4f17acd5"},
                          {"details", {{"format", "gguf"}, {"family", "llama"}, {"parameter_size", "3.2B"}}}});
      respond_json(out, 200, {{"models", models}});
    });
    server.route("/api/show", [this](const auto& request, auto& out) {
      log.add(request);
      auto body = nlohmann::json::parse(request.body, nullptr, false);
      const std::string name = body.is_object() ? body.value("name", "") : "";
      if (unknown.count(name))
        return respond_json(out, 404, {{"error", "model '" + name + "' not found"}});
      auto found = shown.find(name);
      if (found == shown.end())
        return respond_json(out, 500, {{"error", "model not loaded"}});
      respond_json(out, 200, found->second);
    });
  }
  std::string origin() const { return server.url(""); }

  // While set, a prompt holding `marker` is answered with `embedding` (all zeros, numbers beyond a float's range, a
  // wrong length), as a broken or mismatched local model answers; an empty marker answers every prompt so.
  void answer_oddly(std::string marker, nlohmann::json embedding) {
    std::lock_guard lock(odd_mutex_);
    odd_ = {{std::move(marker), std::move(embedding)}};
  }
  void answer_soundly() {
    std::lock_guard lock(odd_mutex_);
    odd_.reset();
  }

private:
  std::optional<nlohmann::json> odd_answer(const std::string& prompt) {
    std::lock_guard lock(odd_mutex_);
    if (!odd_ || prompt.find(odd_->first) == std::string::npos)
      return std::nullopt;
    return odd_->second;
  }
  std::mutex odd_mutex_;
  std::optional<std::pair<std::string, nlohmann::json>> odd_;
};

// An /api/show answer with the given capabilities and model_info.
inline nlohmann::json ollama_show(std::vector<std::string> capabilities, nlohmann::json model_info,
                                  nlohmann::json details = nlohmann::json::object()) {
  details["format"] = "gguf";
  return {{"modelfile", "FROM /models/blob"},
          {"parameters", "stop \"<|eot|>\""},
          {"template", "{{ .Prompt }}"},
          {"details", details},
          {"model_info", model_info},
          {"capabilities", capabilities},
          {"modified_at", "2026-11-02T10:00:00Z"}};
}

// A Gemini API model entry as the list sends it.
inline nlohmann::json gemini_entry(const std::string& id, bool thinking, std::vector<std::string> methods) {
  return {{"name", "models/" + id},
          {"version", "001"},
          {"displayName", id + " (display)"},
          {"description", "A model."},
          {"inputTokenLimit", 1048576},
          {"outputTokenLimit", 65536},
          {"supportedGenerationMethods", methods},
          {"temperature", 1},
          {"maxTemperature", 2},
          {"thinking", thinking}};
}

} // namespace morvane::providers::testing
