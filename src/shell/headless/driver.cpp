#include "shell/headless/driver.hpp"

#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <istream>
#include <map>
#include <mutex>
#include <ostream>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/descriptor.hpp"
#include "core/output_backlog.hpp"
#include "shell/app_core.hpp"
#include "shell/data_reset.hpp"
#include "shell/headless/headless_shell.hpp"
#include "json/parse.hpp"
#include "json/writer.hpp"

namespace morvane::shell::headless {

namespace {

using nlohmann::json;

// What the output queues, written in order: a block of whole lines copied into `head` (`joined`), or one line that
// shares its body: `head`, then `body` when there is one, then `tail`. An answer's text is such a body, shared with
// its answer and never copied into a line of its own: a whole chat's answer runs to hundreds of megabytes.
struct Line {
  std::string head;
  std::shared_ptr<const std::string> body;
  std::string_view tail;
  bool joined = false; // `head` holds whole lines, each with its line feed
};

// Lines up to this size are copied into a block of lines instead of holding their body: the emitting thread then
// lets go of the body itself, so the writing thread frees none of the other threads' blocks (each such free takes
// the allocator's one lock, and a streaming run emits a line per piece of text). Copying a longer body would cost
// more than sharing it.
constexpr std::size_t kCopiedLineLimit = 8 * 1024;

// Blocks of lines are this size, and up to kSpareBlocks written ones are kept for the next lines: a queue that
// grows while the output is slow takes block after block instead of moving its text into ever larger buffers.
constexpr std::size_t kBlockSize = 32 * 1024;
constexpr std::size_t kSpareBlocks = 4;

// The most bytes of lines queued for the writing thread. An emitter that finds the queue this full waits until the
// writing thread takes it: a reader slower than a streaming answer slows the answer down instead of the queue
// growing without end. Answers to calls never wait (each is one line, its text held already).
constexpr std::size_t kQueuedByteLimit = 4 * 1024 * 1024;

// Whole lines in the order they were written. Events and the driver's own lines go to a thread of its own, so a
// slow reader of the output holds up that thread only, and an emitter only once kQueuedByteLimit is queued. A call's
// answer is written by the thread that answers it, after the lines queued before it, unless the writing thread is busy:
// the command is done, and handing a whole chat's answer to another thread costs a wake-up and a wait for a core on a
// busy machine, while the answering thread lets go of the command's values only once the answer is out. Once closed
// (the driver has returned) late lines are dropped, since the stream may be gone.
class LineWriter {
public:
  explicit LineWriter(std::ostream& out) : out_(out) {}
  ~LineWriter() { close(); }

  void write(const std::string& line) { write(line, nullptr, {}); }

  // Queues the line `head`, `body` (when there is one), `tail`.
  void write(std::string_view head, const std::shared_ptr<const std::string>& body, std::string_view tail) {
    bool wake = false;
    {
      std::unique_lock lock(mutex_);
      // A thread that may not wait (the HTTP client's, reading a streamed answer) queues past the bound by what it
      // reads in one pass; it stops reading for the runs while the bound is reached.
      if (OutputBacklog::may_wait())
        room_.wait(lock, [&] { return closed_ || queued_ < kQueuedByteLimit; });
      if (closed_)
        return;
      // The writing thread waits only while nothing is queued or another thread writes; a streaming answer's lines
      // then wake it once per batch, not once per line.
      wake = lines_.empty() && !writing_;
      queue(head, body, tail);
      if (queued_ >= kQueuedByteLimit)
        OutputBacklog::set_full(true);
    }
    if (wake)
      ready_.notify_one();
  }

  // Writes `line` on the calling thread, after the lines queued before it, unless another thread is writing: then
  // it is queued for that thread.
  void write_here(Line line) {
    {
      std::lock_guard lock(mutex_);
      if (closed_)
        return;
      if (writing_) {
        queue(line.head, line.body, line.tail);
        return; // whoever writes now looks at the queue when done
      }
      writing_ = true;
      take_queue();
    }
    room_.notify_all();
    batch_.push_back(std::move(line));
    put();
    finish_writing();
  }

  // Writes what is queued, then stops.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_one();
    room_.notify_all();
    if (thread_.joinable())
      thread_.join();
  }

private:
  // Under the lock. The writing thread is made with the first line queued: most of a script's calls are answered
  // by the threads that answer them, and a thread made at the start lengthened the way to the first answer. Once
  // closed nothing is queued, so `close` sees the thread made or not.
  void queue(std::string_view head, const std::shared_ptr<const std::string>& body, std::string_view tail) {
    if (!thread_.joinable())
      thread_ = std::thread([this] { drain(); });
    queued_ += head.size() + (body ? body->size() : 0) + tail.size() + 1;
    if (body && body->size() > kCopiedLineLimit) {
      lines_.push_back(Line{std::string(head), body, tail});
      return;
    }
    const std::size_t size = head.size() + (body ? body->size() : 0) + tail.size() + 1;
    if (lines_.empty() || !lines_.back().joined || lines_.back().head.size() + size > kBlockSize) {
      Line block{{}, nullptr, {}, true};
      if (!spare_.empty()) {
        block.head = std::move(spare_.back());
        spare_.pop_back();
      }
      block.head.reserve(std::max(kBlockSize, size));
      lines_.push_back(std::move(block));
    }
    std::string& text = lines_.back().head;
    text.append(head);
    if (body)
      text.append(*body);
    text.append(tail);
    text.push_back('\n');
  }

  // Under the lock: the queued lines become the batch of the thread that now holds `writing_`; the emitters
  // waiting for room are to be woken once the lock is let go.
  void take_queue() {
    batch_.swap(lines_);
    queued_ = 0;
    OutputBacklog::set_full(false);
  }

  // Writes the batch taken by the thread that holds `writing_`, then lets go of it: an answer's text is not held
  // past its writing. Emptied blocks are kept aside for `keep_blocks`.
  void put() {
    for (auto& line : batch_) {
      if (line.joined) {
        out_.write(line.head.data(), static_cast<std::streamsize>(line.head.size()));
        if (emptied_.size() < kSpareBlocks && line.head.capacity() == kBlockSize) {
          line.head.clear();
          emptied_.push_back(std::move(line.head));
        }
        continue;
      }
      out_ << line.head;
      if (line.body)
        out_ << *line.body;
      out_ << line.tail << '\n';
    }
    batch_.clear();
    out_.flush();
  }

  // Under the lock: the blocks emptied by the last batch become the queue's spares.
  void keep_blocks() {
    while (!emptied_.empty() && spare_.size() < kSpareBlocks) {
      spare_.push_back(std::move(emptied_.back()));
      emptied_.pop_back();
    }
  }

  // Gives the output back; lines queued meanwhile, or the end of the output, are the writing thread's.
  void finish_writing() {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      keep_blocks();
      writing_ = false;
      wake = closed_ || !lines_.empty();
    }
    if (wake)
      ready_.notify_one();
  }

  void drain() {
    // Woken for an event line, this thread does not take the core from the thread that emitted it (a chat's load
    // emits one line per ten messages): it runs on a free core or after the emitter's turn, and then writes the
    // lines queued by then at once, instead of one line and one wake-up of the reader per emitted line.
    sched_param batch_param{};
    ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &batch_param);
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return !writing_ && (closed_ || !lines_.empty()); });
      if (lines_.empty())
        return; // closed and drained
      take_queue();
      writing_ = true;
      lock.unlock();
      room_.notify_all();
      put(); // the answers' texts are let go of before the lock is taken again
      lock.lock();
      keep_blocks();
      writing_ = false;
    }
  }

  std::ostream& out_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_; // the queue was taken, or the writer closed
  std::deque<Line> lines_;
  std::size_t queued_ = 0;         // bytes of the lines in `lines_`
  std::vector<std::string> spare_; // empty blocks with their buffers, for the queue
  bool writing_ = false;           // a thread is writing to `out_`; no other may start
  bool closed_ = false;
  // The batch being written and the blocks it emptied: the writing thread's alone.
  std::deque<Line> batch_;
  std::vector<std::string> emptied_;
  std::thread thread_;
};

// Calls that have not been answered yet, by the driver's own number. Each gets exactly one answer line: the
// call's own, or, when a restart cuts it off, the driver's. End of input waits for none to be left.
class Outstanding {
public:
  std::uint64_t add(json id) {
    std::lock_guard lock(mutex_);
    calls_.emplace(++last_, std::move(id));
    return last_;
  }
  // Writes the call's one answer through `write`, unless it was answered already (false). The call counts as
  // outstanding until its line is written, so the end of input never closes the output between the two.
  template <typename Write> bool answer(std::uint64_t call, Write&& write) {
    {
      std::lock_guard lock(mutex_);
      if (calls_.erase(call) == 0)
        return false;
      ++writing_;
    }
    write();
    {
      std::lock_guard lock(mutex_);
      --writing_;
    }
    idle_.notify_all();
    return true;
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return idle(); });
  }
  // Waits at most `limit` for every call to be answered, then takes the ids of those that were not.
  std::vector<json> take_unanswered(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    idle_.wait_for(lock, limit, [&] { return idle(); });
    std::vector<json> ids;
    for (auto& [call, id] : calls_)
      ids.push_back(std::move(id));
    calls_.clear();
    return ids;
  }

private:
  bool idle() const { return calls_.empty() && writing_ == 0; }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::map<std::uint64_t, json> calls_;
  std::uint64_t last_ = 0;
  int writing_ = 0; // answers taken whose lines are being written
};

// A descriptor is read this much at a time.
constexpr std::size_t kReadSize = 64 * 1024;

// Where the input's bytes come from.
class InputReader {
public:
  virtual ~InputReader() = default;
  // Appends the next bytes to `into`; false at the end of the input, or once `interrupt` was called.
  virtual bool read(std::string& into) = 0;
  // Makes a waiting or later `read` return false, where the source allows it.
  virtual void interrupt() {}
};

// A stream, read line by line; a read waiting on it cannot be interrupted.
class StreamReader : public InputReader {
public:
  explicit StreamReader(std::istream& in) : in_(in) {}
  bool read(std::string& into) override {
    std::string line;
    if (!std::getline(in_, line))
      return false;
    into += line;
    into += '\n';
    return true;
  }

private:
  std::istream& in_;
};

// A descriptor, read directly: what was read and not yet handled stays in the driver's own buffer, so a restart can
// hand it on instead of losing it in a stream's buffer.
class DescriptorReader : public InputReader {
public:
  explicit DescriptorReader(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC)) {}
  bool read(std::string& into) override {
    char buffer[kReadSize];
    for (;;) {
      if (interrupted_.load())
        return false;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      // Without an eventfd the interruption is seen at the next look.
      if (::poll(fds, wake_.get() >= 0 ? 2 : 1, wake_.get() >= 0 ? -1 : 50) < 0 && errno != EINTR)
        return false;
      if (interrupted_.load())
        return false;
      if (fds[0].revents == 0)
        continue;
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN))
        continue;
      if (got <= 0)
        return false;
      into.append(buffer, static_cast<std::size_t>(got));
      return true;
    }
  }
  void interrupt() override {
    interrupted_.store(true);
    const std::uint64_t one = 1;
    if (wake_.get() >= 0)
      (void)!::write(wake_.get(), &one, sizeof one);
  }

private:
  int fd_;
  Descriptor wake_;
  std::atomic<bool> interrupted_{false};
};

std::string error_line(const json& id, std::string_view reason) {
  return "{\"id\":" + detail::dump_json(id) + ",\"err\":" + detail::dump_json(json(reason)) + "}";
}

// Lines up to this size keep their buffer for the next line; a longer one gives it back.
constexpr std::size_t kKeptLineCapacity = 1 << 20;

struct ReadLine {
  json message = json::object();
  std::optional<std::string_view> args;
};

// The line read as one object: every entry but the arguments as a value tree, and the arguments (the last ones
// given, as a tree keeps its last repeated key) as their place in the line. The line is checked whole first, by the
// project's own reader, not the value tree's: it stops at its nesting limit before a tree deep enough to overflow a
// later recursive walk exists, and it answers every failure (a number out of range, a lone surrogate, a NUL) as a
// text instead of an exception. The arguments stay text: a command reads them when it looks at them, and a whole
// chat's are read a message at a time instead of being held as a tree beside the line.
std::optional<ReadLine> read_line(const std::string& line, std::string& failure) {
  try {
    if (auto checked = morvane::json::validate(line); !checked) {
      failure = "malformed line: " + checked.error().message;
      return std::nullopt;
    }
    ReadLine read;
    auto entries = morvane::json::object_entries(line);
    if (!entries) {
      read.message = nullptr; // not an object
      return read;
    }
    for (auto& [key, text] : *entries) {
      if (key == "args") {
        read.args = text;
        continue;
      }
      auto value = morvane::json::parse(text);
      if (!value) {
        failure = "malformed line: " + value.error().message;
        return std::nullopt;
      }
      read.message.get_ref<json::object_t&>().insert_or_assign(std::move(key), std::move(*value));
    }
    return read;
  } catch (const std::exception& error) {
    // Only running out of memory gets here; the line is dropped, the program goes on.
    failure = std::string("malformed line: ") + error.what();
  }
  return std::nullopt;
}

struct DriverState {
  std::shared_ptr<LineWriter> writer;
  Outstanding outstanding;
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
  // Input read and not yet handled; the reader's alone until it has finished.
  std::string pending;
};

void handle_line(std::string& line, HeadlessShell& shell, const std::shared_ptr<DriverState>& state) {
  std::string failure;
  std::optional<ReadLine> read = read_line(line, failure);
  // A line without arguments is done with once read: a large one (an event's payload, a call's bytes) is not kept
  // beside the value made of it while the call runs, nor after it.
  if ((!read || !read->args) && line.capacity() > kKeptLineCapacity)
    std::string().swap(line);
  if (!read) {
    state->writer->write(error_line(nullptr, failure));
    return;
  }
  json message = std::move(read->message);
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
  const bool has_args = read->args.has_value();
  auto bytes = message.find("bytes");
  if (has_args && bytes != message.end()) {
    state->writer->write(error_line(id, "a call carries either \"args\" or \"bytes\", not both"));
    return;
  }

  auto writer = state->writer;
  const std::uint64_t call = state->outstanding.add(id);
  auto on_answer = [state, id, call](Answer answer) {
    state->outstanding.answer(call, [&] {
      // The answer's text goes into the line as it was written, so a record keeps its field order.
      std::string head = "{\"id\":" + detail::dump_json(id) + (answer.ok ? ",\"ok\":" : ",\"err\":");
      if (!answer.text)
        head += "null";
      state->writer->write_here(Line{std::move(head), std::move(answer.text), "}"});
    });
  };

  Result<void> made;
  if (bytes != message.end()) {
    std::optional<Bytes> decoded = bytes->is_string() ? base64_decode<Bytes>(bytes->get_ref<const std::string&>(),
                                                                             LeftoverBits::ignored, Padding::any)
                                                      : std::nullopt;
    if (!decoded) {
      state->outstanding.answer(call, [&] { writer->write(error_line(id, "\"bytes\" must be a base64 text")); });
      return;
    }
    made = shell.call_bytes(window, command->get<std::string>(), std::move(*decoded), on_answer);
  } else if (has_args) {
    // The line goes with its arguments, moved, not copied: a whole chat's are the largest value a line carries.
    const auto offset = static_cast<std::size_t>(read->args->data() - line.data());
    const std::size_t size = read->args->size();
    made = shell.call_text(window, command->get<std::string>(), PayloadText{std::move(line), offset, size}, on_answer);
  } else {
    made = shell.call(window, command->get<std::string>(), json::object(), on_answer);
  }
  if (!made)
    state->outstanding.answer(call, [&] { writer->write(error_line(id, made.error().message)); });
}

// A long line is read in pieces of this size.
constexpr std::size_t kLinePiece = 16 << 20;

std::size_t joined_size(const std::vector<std::string>& pieces) {
  std::size_t size = 0;
  for (const auto& piece : pieces)
    size += piece.size();
  return size;
}

// The pieces followed by `rest`, in one buffer allocated once. Each piece is given back to the system as soon as it
// is copied (the heap keeps freed pages otherwise until the pool has been idle a while), so a long line is held
// about once, not twice, while it is joined.
std::string join_pieces(std::vector<std::string>& pieces, const std::string& rest) {
  std::string joined;
  joined.reserve(joined_size(pieces) + rest.size());
  for (auto& piece : pieces) {
    joined += piece;
    std::string().swap(piece);
    ::malloc_trim(0);
  }
  pieces.clear();
  joined += rest;
  return joined;
}

// Takes lines from `input` and handles them one by one until the input ends or the driver stops. Once a restart is
// asked for no further line is taken: what is left stays in `pending` for the next run.
void read_lines(InputReader& input, HeadlessShell& shell, const std::shared_ptr<DriverState>& state,
                const std::weak_ptr<detail::AppCore>& weak_core) {
  auto restarting = [&] {
    auto core = weak_core.lock();
    return core && core->restart_requested();
  };
  std::string& pending = state->pending;
  std::size_t scanned = 0; // the start of `pending` known to hold no line feed, so a long line is looked at once
  // The start of a long line, in pieces of kLinePiece bytes read before `pending`: a buffer grown by doubling
  // copies what it holds at every step and leaves the old copies to the heap, which kept twice to three times
  // a whole chat's line.
  std::vector<std::string> pieces;
  bool more = true;
  while (!state->stop.load()) {
    std::size_t end = pending.find('\n', scanned);
    if (end == std::string::npos && more) {
      if (pending.size() >= kLinePiece) {
        pieces.push_back(std::move(pending));
        pending = std::string();
        pending.reserve(kLinePiece + kReadSize);
      }
      scanned = pending.size();
      more = input.read(pending);
      continue;
    }
    if (!pieces.empty()) {
      // The line is whole: its pieces and the rest become one buffer again, each piece given back once copied.
      end = end == std::string::npos ? std::string::npos : end + joined_size(pieces);
      pending = join_pieces(pieces, pending);
    }
    if (pending.empty() || restarting())
      return;
    if (end == std::string::npos)
      end = pending.size(); // a last line without its line feed
    scanned = 0;
    std::string line;
    if (end + 1 >= pending.size() || end > pending.size() - end) {
      // Most of the input read so far is this line (a whole chat's runs to a hundred megabytes): it takes the
      // buffer instead of a copy, the rest is copied out, and the buffer goes with the line once it has been read.
      std::string rest = pending.substr(std::min(end + 1, pending.size()));
      line = std::move(pending);
      pending = std::move(rest);
      line.resize(end);
    } else {
      line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (pending.capacity() > kKeptLineCapacity)
        pending.shrink_to_fit();
    }
    if (line.find_first_not_of(" \t\r") == std::string::npos)
      continue;
    try {
      handle_line(line, shell, state);
    } catch (const std::exception& error) {
      // Nothing a line carries may end the reader, and with it every call still in flight.
      state->writer->write(error_line(nullptr, std::string("the line could not be handled: ") + error.what()));
    }
    // A line that resets the data is followed by nothing until its outcome is known: when it restarts the program,
    // the lines after it go to the next run, which works on the new data.
    if (auto core = weak_core.lock(); core && core->data_reset_pending())
      core->wait_data_reset();
  }
  if (!pieces.empty())
    pending = join_pieces(pieces, pending);
}

// How long the calls still running at a restart have to answer before the driver answers for them.
constexpr auto kRestartAnswerWait = std::chrono::seconds(5);

// The environment variable naming the descriptor that holds the input a previous run read and left unhandled.
constexpr const char* kCarriedInputVariable = "MORVANE_HEADLESS_CARRIED_INPUT_FD";

// The input a previous run handed on, taken once.
std::string take_carried_input() {
  const char* named = std::getenv(kCarriedInputVariable);
  if (!named)
    return {};
  const int fd = std::atoi(named);
  ::unsetenv(kCarriedInputVariable);
  std::string carried;
  char buffer[64 * 1024];
  ssize_t got = 0;
  while ((got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(carried.size()))) > 0 ||
         (got < 0 && errno == EINTR)) {
    if (got > 0)
      carried.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return carried;
}

// Starts the program again with `pending` as the first input the next run reads. Returns only on failure.
Error restart_with_input(const std::string& pending) {
  const int fd = ::memfd_create("morvane-carried-input", 0);
  if (fd < 0)
    return restart_process();
  for (std::size_t done = 0; done < pending.size();) {
    const ssize_t put = ::write(fd, pending.data() + done, pending.size() - done);
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0)
      break;
    done += static_cast<std::size_t>(put);
  }
  ::setenv(kCarriedInputVariable, std::to_string(fd).c_str(), 1);
  return restart_process(fd);
}

Result<int> run_driver(App& app, InputReader& input, std::ostream& out, bool restart_here, std::string carried) {
  auto core = app.handle().core();
  auto* shell = dynamic_cast<HeadlessShell*>(&core->backend());
  if (!shell)
    return fail_text("the headless driver needs an application built with the headless shell");

  auto state = std::make_shared<DriverState>();
  state->pending = std::move(carried);
  state->writer = std::make_shared<LineWriter>(out);
  shell->set_delivery_sink([writer = state->writer](const std::string& window, const Delivery& delivery) {
    // Written straight into the line, without a value tree per event: this runs for every streamed chunk.
    auto head_of = [&] {
      std::string head;
      head.reserve(64);
      morvane::json::detail::Writer writer_of_head(head, false);
      if (delivery.kind == Delivery::Kind::event) {
        head += "{\"event\":";
        writer_of_head.string(delivery.event);
        head += ",\"window\":";
        writer_of_head.string(window);
      } else {
        head += "{\"channel\":";
        writer_of_head.string(std::string(kChannelPrefix) + std::to_string(delivery.channel));
      }
      head += ",\"payload\":";
      return head;
    };
    if (delivery.kind != Delivery::Kind::event || !delivery.payload) {
      std::string head = head_of();
      if (!delivery.payload)
        head += "null";
      writer->write(head, delivery.payload, "}");
      return;
    }
    // An event's head depends only on its name and window, and a run's thread emits one event per streamed piece:
    // the thread keeps the last head it built instead of building it for every line.
    thread_local std::string last_event;
    thread_local std::string last_window;
    thread_local std::string last_head;
    if (last_head.empty() || last_event != delivery.event || last_window != window) {
      last_head = head_of();
      last_event = delivery.event;
      last_window = window;
    }
    writer->write(last_head, delivery.payload, "}");
  });

  // The reader reads nothing until the loop runs, so no call arrives before the set-up step has finished. It is made
  // now all the same: made then, the thread's start lay between the set-up step and the first answer.
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  auto open_gate = [gate] {
    {
      std::lock_guard lock(gate->mutex);
      gate->open = true;
    }
    gate->opened.notify_one();
  };
  std::weak_ptr<detail::AppCore> weak_core = core;
  std::thread reader([&input, shell, state, weak_core, gate] {
    {
      std::unique_lock lock(gate->mutex);
      gate->opened.wait(lock, [&] { return gate->open; });
    }
    if (!state->stop.load()) {
      read_lines(input, *shell, state, weak_core);
      auto app_core = weak_core.lock();
      if (!state->stop.load() && !(app_core && app_core->restart_requested())) {
        state->outstanding.wait_idle();
        if (app_core) {
          app_core->run_on_main([app_core, shell] {
            shell->close_window("main");
            app_core->exit(std::nullopt);
          });
        }
      }
    }
    state->finished.store(true);
  });
  shell->post_main(open_gate);

  auto let_reader_go = [&] {
    state->stop.store(true);
    open_gate(); // a loop that never ran leaves the reader waiting
    input.interrupt();
    // A stream that never ends (a terminal) leaves its reader blocked; it must not hold up the exit.
    for (int i = 0; i < 100 && !state->finished.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (state->finished.load()) {
      reader.join();
    } else {
      reader.detach();
    }
  };
  core.reset();
  Result<int> result;
  try {
    result = app.run();
  } catch (...) {
    let_reader_go();
    throw;
  }
  let_reader_go();
  const bool restart = restart_here && app.handle().restart_requested() && state->finished.load();
  if (restart) {
    // A call the restart would cut off is answered here; the lines not yet taken go to the next run.
    const bool reset = app.handle().core()->data_reset_started();
    for (const auto& id : state->outstanding.take_unanswered(kRestartAnswerWait))
      state->writer->write(
          error_line(id, reset ? kRestartingAfterResetText
                               : std::string_view("the program restarted before the call was answered")));
  }
  shell->set_delivery_sink(nullptr);
  state->writer->close();
  if (restart) {
    Error failed = restart_with_input(state->pending);
    std::fprintf(stderr, "morvane: restart failed: %s\n", failed.message.c_str());
  }
  return result;
}

} // namespace

Result<int> run_headless_driver(App& app, std::istream& in, std::ostream& out) {
  StreamReader input(in);
  return run_driver(app, input, out, false, {});
}

Result<int> run_headless_driver(App& app, int in_fd, std::ostream& out) {
  DescriptorReader input(in_fd);
  return run_driver(app, input, out, true, take_carried_input());
}

} // namespace morvane::shell::headless
