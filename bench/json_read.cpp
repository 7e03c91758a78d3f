// Reading a ~50 MB chat export: into a value tree, into records straight from text, into records through a value
// tree, against nlohmann::json::parse on the same bytes. Reports MB/s and the peak of live heap bytes during one
// read (counted by the replaced operator new), next to the document size.

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "json/parse.hpp"
#include "json/read.hpp"
#include "json/record.hpp"

namespace {

// Bytes now held on the heap by blocks from the replaced operator new. Both counters are atomic
// because any thread may allocate, and both are constant-initialized, so allocations made while
// other globals are being constructed already find them ready.
std::atomic<long long> live_bytes{0};
std::atomic<long long> peak_bytes{0};

// Counts what malloc really reserved, not what was asked for. operator delete measures the block
// the same way, so an allocation and its release cancel out exactly.
void note_allocation(void* p) {
  if (!p)
    return;
  // fetch_add returns the total before the addition, so the size is added once more to get the
  // total including this block.
  const long long now = live_bytes.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                        static_cast<long long>(malloc_usable_size(p));
  long long peak = peak_bytes.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
  // has recorded one at least as high.
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now))
    ;
}

} // namespace

// The library's default operator new[] calls this one, so array allocations are counted too.
void* operator new(std::size_t size) {
  // malloc(0) may return null, which the next check would take for exhausted memory; asking for
  // one byte avoids that.
  void* p = std::malloc(size ? size : 1);
  if (!p)
    throw std::bad_alloc();
  note_allocation(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p)
    live_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  // Freed last, since the size can only be read while the block is still allocated.
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

using morvane::json::field;

// The record types describe themselves to the JSON reader: json_fields pairs each key with the
// member that receives it.
struct Usage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  double cost = 0;
  static constexpr std::string_view json_name = "Usage";
  static auto json_fields() {
    return std::tuple{field("input_tokens", &Usage::input_tokens), field("output_tokens", &Usage::output_tokens),
                      field("cost", &Usage::cost)};
  }
};

struct TextPart {
  std::optional<std::string> text;
  static constexpr std::string_view json_name = "Part::Text";
  static auto json_fields() { return std::tuple{field("text", &TextPart::text)}; }
};
struct ImagePart {
  std::optional<std::string> mime_type;
  std::optional<std::string> data;
  static constexpr std::string_view json_name = "Part::Image";
  static auto json_fields() {
    return std::tuple{field("mime_type", &ImagePart::mime_type), field("data", &ImagePart::data)};
  }
};
struct OtherPart {};
// json_tags follows the order of the variant's alternatives, so keep the two in step. The
// generated document also holds parts of type "executable_code", which is not listed, and the
// record benchmarks abort when a read fails, so reading relies on the catch-all.
struct Part : std::variant<TextPart, ImagePart, OtherPart> {
  using variant::variant;
  static constexpr std::string_view json_name = "Part";
  static constexpr std::string_view json_tag = "type";
  static constexpr std::array<std::string_view, 3> json_tags{"text", "image", "Other"};
  static constexpr bool json_catch_all = true;
};

struct Thought {
  std::string text;
  static constexpr std::string_view json_name = "Thought";
  static auto json_fields() { return std::tuple{field("text", &Thought::text)}; }
};

struct ChatMessage {
  std::string id;
  std::string role;
  std::optional<std::string> parent_id;
  // Millisecond values such as 1700000000000 do not fit in 32 bits.
  std::int64_t timestamp = 0;
  std::optional<std::string> status;
  std::optional<std::string> model;
  std::optional<std::string> text;
  std::vector<Part> parts;
  std::optional<Usage> usage;
  std::vector<Thought> thoughts;

  static constexpr std::string_view json_name = "ChatMessage";
  // User messages in the generated document carry neither "usage" nor "thoughts", so both must be
  // allowed to be absent.
  static auto json_fields() {
    return std::tuple{field("id", &ChatMessage::id),
                      field("role", &ChatMessage::role),
                      field("parentId", &ChatMessage::parent_id),
                      field("timestamp", &ChatMessage::timestamp),
                      field("status", &ChatMessage::status),
                      field("model", &ChatMessage::model),
                      field("text", &ChatMessage::text),
                      field("parts", &ChatMessage::parts).defaulted(),
                      field("usage", &ChatMessage::usage),
                      field("thoughts", &ChatMessage::thoughts).defaulted()};
  }
};

// A chat export of about `target` bytes: messages alternating user and model, with text parts, some images,
// usage and thoughts, escapes and non-ASCII text.
const std::string& chat_document() {
  // Built once, on the first call, and shared by all the benchmarks. The fixed seed gives them the
  // same text on each run of a build.
  static const std::string document = [] {
    const std::size_t target = 50u << 20;
    std::mt19937 random(7);
    // These words are pasted between quotes without further escaping, so they must already be
    // valid inside a JSON string: "\\n" puts a backslash and an n in the document.
    const std::string words[] = {
        "the",       "model", "answered",       "with",   "a",   "longer", "explanation", "of",
        "caf\u00e9", "\\n",   "\\\"quoted\\\"", "tokens", "and", "code",   "{x: 1}",      "r\u00e9sum\u00e9"};
    auto sentence = [&](int count) {
      std::string s;
      for (int i = 0; i < count; ++i) {
        if (i)
          s += ' ';
        s += words[random() % std::size(words)];
      }
      return s;
    };
    std::string out = "[";
    // The size is tested before each message, so the last one is finished whole and the document
    // ends slightly above 50 << 20 = 52,428,800 bytes.
    for (int n = 0; out.size() < target; ++n) {
      if (n)
        out += ",\n";
      const bool user = n % 2 == 0;
      out += "{\"id\":\"msg-" + std::to_string(n) + "\",\"role\":\"" + (user ? "user" : "model") + "\"";
      // Message 0 has a null parent; message 5 names "msg-4".
      out += n ? ",\"parentId\":\"msg-" + std::to_string(n - 1) + "\"" : ",\"parentId\":null";
      out += ",\"timestamp\":" + std::to_string(1700000000000LL + n * 1000LL);
      out += ",\"status\":null,\"model\":" + std::string(user ? "null" : "\"gemini-pro\"");
      out += ",\"text\":\"" + sentence(20 + static_cast<int>(random() % 60)) + "\"";
      out += ",\"parts\":[{\"type\":\"text\",\"text\":\"" + sentence(30) + "\"}";
      if (n % 7 == 0)
        out += ",{\"type\":\"image\",\"mime_type\":\"image/png\",\"data\":\"" + std::string(600, 'A') + "\"}";
      if (n % 11 == 0)
        out += ",{\"type\":\"executable_code\",\"code\":\"print(1)\"}";
      out += "]";
      if (!user) {
        // The random digits follow "0.00" unpadded, so 123 gives 0.00123 and 5 gives 0.005; the
        // cost stays below 0.01.
        out += ",\"usage\":{\"input_tokens\":" + std::to_string(random() % 100000) +
               ",\"output_tokens\":" + std::to_string(random() % 4000) + ",\"cost\":0.00" +
               std::to_string(random() % 100000) + "}";
        out += ",\"thoughts\":[{\"text\":\"" + sentence(25) + "\"},{\"text\":\"" + sentence(10) + "\"}]";
      }
      out += "}";
    }
    out += "]";
    return out;
  }();
  return document;
}

template <class Read> void run(benchmark::State& state, Read read) {
  // Fetched before the loop, so building the document is neither timed nor part of the peak.
  const std::string& text = chat_document();
  long long peak = 0;
  for (auto _ : state) {
    const long long base = live_bytes.load();
    // Restarting the peak at the current level makes the later difference the growth of this read
    // alone: a base of 60 MB and a peak of 200 MB count as 140 MB.
    peak_bytes.store(base);
    auto result = read(text);
    benchmark::DoNotOptimize(result);
    // result is still alive here and is destroyed at the end of the loop body, so the time
    // includes freeing it, and the next base does not contain it.
    peak = std::max(peak, peak_bytes.load() - base);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["doc_MB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / (1 << 20);
}

void BM_JsonParseTree(benchmark::State& state) {
  run(state, [](const std::string& text) {
    auto tree = morvane::json::parse(text);
    // Aborting keeps a failed parse from being reported as a fast one.
    if (!tree)
      std::abort();
    return tree;
  });
}

void BM_JsonReadRecordsFromText(benchmark::State& state) {
  run(state, [](const std::string& text) {
    auto messages = morvane::json::read_text<std::vector<ChatMessage>>(text);
    if (!messages)
      std::abort();
    return messages;
  });
}

void BM_JsonReadRecordsFromTree(benchmark::State& state) {
  run(state, [](const std::string& text) {
    // The tree lives until the lambda returns, so the peak covers tree and records together, and
    // the time includes destroying the tree.
    auto tree = morvane::json::parse(text);
    auto messages = morvane::json::read_value<std::vector<ChatMessage>>(*tree);
    if (!messages)
      std::abort();
    return messages;
  });
}

void BM_NlohmannParse(benchmark::State& state) {
  // Needs no check of its own: nlohmann's parse throws on malformed input by default.
  run(state, [](const std::string& text) { return nlohmann::json::parse(text); });
}

} // namespace

// One iteration reads the whole document, so each benchmark is given at least two seconds to
// gather more of them.
BENCHMARK(BM_JsonParseTree)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_JsonReadRecordsFromText)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_JsonReadRecordsFromTree)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
