#include "shell/headless/driver.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <istream>
#include <mutex>
#include <ostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/app_core.hpp"
#include "shell/headless/headless_shell.hpp"
#include "json/parse.hpp"

namespace morvane::shell::headless {

namespace {

using nlohmann::json;

// One output line: `head`, then `body` when there is one, then `tail`. An answer's text is the body, shared with
// its answer and never copied into a line of its own: a whole chat's answer runs to hundreds of megabytes.
struct Line {
  std::string head;
  std::shared_ptr<const std::string> body;
  std::string_view tail;
};

// Whole lines in the order they were written, from a thread of its own: a slow reader of the output
// holds up this thread only, never an emitter or the thread answering a call. Once closed (the driver has
// returned) late lines are dropped, since the stream may be gone.
class LineWriter {
public:
  explicit LineWriter(std::ostream& out) : out_(out), thread_([this] { drain(); }) {}
  ~LineWriter() { close(); }

  void write(std::string line) { write(Line{std::move(line), nullptr, {}}); }

  void write(Line line) {
    {
      std::lock_guard lock(mutex_);
      if (closed_)
        return;
      lines_.push_back(std::move(line));
    }
    ready_.notify_one();
  }

  // Writes what is queued, then stops.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_one();
    if (thread_.joinable())
      thread_.join();
  }

private:
  void drain() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return closed_ || !lines_.empty(); });
      if (lines_.empty())
        return; // closed and drained
      std::deque<Line> batch;
      batch.swap(lines_);
      lock.unlock();
      for (const auto& line : batch) {
        out_ << line.head;
        if (line.body)
          out_ << *line.body;
        out_ << line.tail << '\n';
      }
      batch.clear(); // the answers' texts are let go of before the lock is taken again
      out_.flush();
      lock.lock();
    }
  }

  std::ostream& out_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Line> lines_;
  bool closed_ = false;
  std::thread thread_;
};

// Calls that have not been answered yet; end of input waits for none to be left.
class Outstanding {
public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    {
      std::lock_guard lock(mutex_);
      --count_;
    }
    idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return count_ == 0; });
  }

private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

std::optional<Bytes> decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z')
      return c - 'A';
    if (c >= 'a' && c <= 'z')
      return c - 'a' + 26;
    if (c >= '0' && c <= '9')
      return c - '0' + 52;
    if (c == '+')
      return 62;
    if (c == '/')
      return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=')
    text.remove_suffix(1);
  if (text.size() % 4 == 1)
    return std::nullopt;
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0)
      return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

std::string error_line(const json& id, std::string_view reason) {
  return "{\"id\":" + detail::dump_json(id) + ",\"err\":" + detail::dump_json(json(reason)) + "}";
}

// The project's own reader, not the value tree's: it stops at its nesting limit before a tree deep enough to
// overflow a later recursive walk exists, and it answers every failure (a number out of range, a lone surrogate,
// a NUL) as a text instead of an exception.
std::optional<json> parse_line(const std::string& line, std::string& failure) {
  try {
    auto parsed = morvane::json::parse(line);
    if (parsed)
      return std::move(*parsed);
    failure = "malformed line: " + parsed.error().message;
  } catch (const std::exception& error) {
    // Only running out of memory gets here; the line is dropped, the program goes on.
    failure = std::string("malformed line: ") + error.what();
  }
  return std::nullopt;
}

// Lines up to this size keep their buffer for the next line; a longer one gives it back.
constexpr std::size_t kKeptLineCapacity = 1 << 20;

struct DriverState {
  std::shared_ptr<LineWriter> writer;
  Outstanding outstanding;
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
};

void handle_line(std::string& line, HeadlessShell& shell, const std::shared_ptr<DriverState>& state) {
  std::string failure;
  std::optional<json> parsed = parse_line(line, failure);
  // The text is done with once read: a whole chat's line is not kept beside the value made of it while the call
  // runs, nor after it.
  if (line.capacity() > kKeptLineCapacity)
    std::string().swap(line);
  if (!parsed) {
    state->writer->write(error_line(nullptr, failure));
    return;
  }
  json message = std::move(*parsed);
  if (!message.is_object()) {
    state->writer->write(error_line(nullptr, "a line must be a JSON object"));
    return;
  }
  json id = message.contains("id") ? message["id"] : json(nullptr);
  std::string window = "main";
  if (auto found = message.find("window"); found != message.end()) {
    if (!found->is_string()) {
      state->writer->write(error_line(id, "\"window\" must be a text"));
      return;
    }
    window = found->get<std::string>();
  }

  if (auto emitted = message.find("emit"); emitted != message.end()) {
    if (!emitted->is_string()) {
      state->writer->write(error_line(id, "\"emit\" must be a text"));
      return;
    }
    json payload = message.contains("payload") ? message["payload"] : json(nullptr);
    shell.emit_from_interface(window, emitted->get<std::string>(), payload);
    return;
  }

  auto command = message.find("cmd");
  if (command == message.end() || !command->is_string()) {
    state->writer->write(error_line(id, "a call needs \"cmd\" as a text"));
    return;
  }
  bool has_args = message.contains("args");
  auto bytes = message.find("bytes");
  if (has_args && bytes != message.end()) {
    state->writer->write(error_line(id, "a call carries either \"args\" or \"bytes\", not both"));
    return;
  }

  auto writer = state->writer;
  auto on_answer = [state, id](Answer answer) {
    // The answer's text goes into the line as it was written, so a record keeps its field order.
    std::string head = "{\"id\":" + detail::dump_json(id) + (answer.ok ? ",\"ok\":" : ",\"err\":");
    if (!answer.text)
      head += "null";
    state->writer->write(Line{std::move(head), std::move(answer.text), "}"});
    state->outstanding.done();
  };

  state->outstanding.add();
  Result<void> made;
  if (bytes != message.end()) {
    std::optional<Bytes> decoded =
        bytes->is_string() ? decode_base64(bytes->get_ref<const std::string&>()) : std::nullopt;
    if (!decoded) {
      state->outstanding.done();
      writer->write(error_line(id, "\"bytes\" must be a base64 text"));
      return;
    }
    made = shell.call_bytes(window, command->get<std::string>(), std::move(*decoded), on_answer);
  } else {
    // Moved, not copied: a whole chat's arguments are the largest value a line carries.
    json args = has_args ? std::move(message["args"]) : json::object();
    made = shell.call(window, command->get<std::string>(), std::move(args), on_answer);
  }
  if (!made) {
    state->outstanding.done();
    writer->write(error_line(id, made.error().message));
  }
}

} // namespace

Result<int> run_headless_driver(App& app, std::istream& in, std::ostream& out) {
  auto core = app.handle().core();
  auto* shell = dynamic_cast<HeadlessShell*>(&core->backend());
  if (!shell)
    return fail_text("the headless driver needs an application built with the headless shell");

  auto state = std::make_shared<DriverState>();
  state->writer = std::make_shared<LineWriter>(out);
  shell->set_delivery_sink([writer = state->writer](const std::string& window, const Delivery& delivery) {
    std::string head;
    if (delivery.kind == Delivery::Kind::event) {
      head = "{\"event\":" + detail::dump_json(json(delivery.event)) +
             ",\"window\":" + detail::dump_json(json(window)) + ",\"payload\":";
    } else {
      std::string reference = std::string(kChannelPrefix) + std::to_string(delivery.channel);
      head = "{\"channel\":" + detail::dump_json(json(reference)) + ",\"payload\":";
    }
    if (!delivery.payload)
      head += "null";
    writer->write(Line{std::move(head), delivery.payload, "}"});
  });

  std::thread reader;
  std::weak_ptr<detail::AppCore> weak_core = core;
  // The reader starts once the loop runs, so no call arrives before the set-up step has finished.
  shell->post_main([&reader, &in, shell, state, weak_core] {
    reader = std::thread([&in, shell, state, weak_core] {
      std::string line;
      while (!state->stop.load() && std::getline(in, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos)
          continue;
        try {
          handle_line(line, *shell, state);
        } catch (const std::exception& error) {
          // Nothing a line carries may end the reader, and with it every call still in flight.
          state->writer->write(error_line(nullptr, std::string("the line could not be handled: ") + error.what()));
        }
      }
      if (!state->stop.load()) {
        state->outstanding.wait_idle();
        if (auto app_core = weak_core.lock()) {
          app_core->run_on_main([app_core, shell] {
            shell->close_window("main");
            app_core->exit(std::nullopt);
          });
        }
      }
      state->finished.store(true);
    });
  });

  core.reset();
  auto result = app.run();

  state->stop.store(true);
  if (reader.joinable()) {
    // A stream that never ends (a terminal) leaves its reader blocked; it must not hold up the exit.
    for (int i = 0; i < 100 && !state->finished.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (state->finished.load()) {
      reader.join();
    } else {
      reader.detach();
    }
  }
  shell->set_delivery_sink(nullptr);
  state->writer->close();
  return result;
}

} // namespace morvane::shell::headless
