/*
 * Stands in for a remote executor in tests that care about how and how often an executor is
 * closed. A close may first wait on the caller's token, then raises a public counter and succeeds.
 * The operations that would touch a workspace answer with one shared failure, so a test that
 * strays into them gets an error result rather than real work. The plain queries about the
 * executor return fixed, harmless values, because their return types leave no room for a failure.
 */
#pragma once

#include <atomic>
#include <chrono>

#include "workspace/executor.hpp"

namespace morvane::app::testing {

// An executor that only counts its closes, as the pool and the shutdown path see executors. A hanging one waits
// for its cancellation, as a close to an unreachable SSH host would. Its other operations are never reached.
class CountingExecutor : public workspace_executor::WorkspaceExecutor {
public:
  // The default closes at once; pass true to make each close block on its token first.
  explicit CountingExecutor(bool hang = false) : hang_(hang) {}

  // Succeeds even when the wait was cut short by cancellation, so a caller can't tell a cancelled
  // close from a quick one by the result. Only the counter and the elapsed time show it.
  Result<void> close(const CancellationToken& token) override {
    if (hang_)
      token.sleep_for(std::chrono::hours(1));
    // Counted after the wait: while a hanging close is still blocked, the counter doesn't include
    // it yet. Two finished closes of one executor give 2, so a double close shows up.
    ++closed;
    return {};
  }
  // Atomic because a close may run on another thread than the test that reads the count.
  std::atomic<int> closed{0};

  // The any holds a CountingExecutor*, so a std::any_cast has to name exactly that pointer type;
  // asking for a WorkspaceExecutor* would not match.
  std::any as_any() override { return this; }
  std::string label() const override { return "counting"; }
  // Code that treats local and remote executors differently takes its remote path with this one.
  bool is_remote() const override { return true; }
  Result<void> ping(const CancellationToken&) override { return unused(); }
  Result<workspace_executor::ExecResult> exec(std::string_view, std::optional<std::string>,
                                              workspace_executor::OutputCallback, const CancellationToken&) override {
    return unused();
  }
  Result<std::string> read_file(std::string_view, const CancellationToken&) override { return unused(); }
  Result<workspace_executor::FileRead> read_file_checked(std::string_view, const CancellationToken&) override {
    return unused();
  }
  Result<std::uint64_t> count_lines(std::string_view, const CancellationToken&) override { return unused(); }
  Result<workspace_executor::FileStat> stat(std::string_view, const CancellationToken&) override { return unused(); }
  // The path is its own identity, so two spellings of one file, such as "a" and "./a", count as
  // two files.
  std::string file_identity(std::string_view path) const override { return std::string(path); }
  Result<void> write_file(std::string_view, std::string_view, const CancellationToken&) override { return unused(); }
  Result<workspace_executor::Replace> replace_file(std::string_view, std::string_view,
                                                   const std::optional<std::string>&,
                                                   const CancellationToken&) override {
    return unused();
  }
  Result<void> append_file(std::string_view, std::string_view, const CancellationToken&) override { return unused(); }
  Result<std::vector<workspace_executor::DirEntry>> list_dir(std::string_view, const CancellationToken&) override {
    return unused();
  }
  Result<void> walk_files(std::string_view, const workspace_executor::WalkFilter&,
                          const std::function<bool(const workspace_executor::WalkedFile&)>&,
                          const CancellationToken&) override {
    return unused();
  }
  Result<void> mkdir(std::string_view, const CancellationToken&) override { return unused(); }
  Result<void> remove(std::string_view, const CancellationToken&) override { return unused(); }
  Result<void> rename(std::string_view, std::string_view, const CancellationToken&) override { return unused(); }
  Result<bool> exists(std::string_view, const CancellationToken&) override { return unused(); }
  Result<std::string> canonicalize(std::string_view, const CancellationToken&) override { return unused(); }
  Result<workspace_executor::ProgramOutput> run_program(const std::vector<std::string>&, std::optional<std::string>,
                                                        std::chrono::seconds, const CancellationToken&) override {
    return unused();
  }
  Result<workspace_executor::ProcessTable> process_table(bool, const CancellationToken&) override { return unused(); }
  Result<workspace_executor::HttpAnswer> send_http(const http::Request&, const CancellationToken&) override {
    return unused();
  }
  Result<workspace_executor::SqlAnswer> query_sqlite(std::string_view, std::string_view, std::chrono::milliseconds,
                                                     const CancellationToken&) override {
    return unused();
  }
  Result<workspace_executor::StreamedRun> run_streamed(const workspace_executor::StreamCommand&,
                                                       std::optional<std::string>, std::optional<std::chrono::seconds>,
                                                       const workspace_executor::StreamSink&,
                                                       const CancellationToken&) override {
    return unused();
  }
  Result<workspace_executor::ExecResult> git(const std::vector<std::string>&, std::optional<std::string>,
                                             const CancellationToken&) override {
    return unused();
  }
  Result<workspace_executor::StreamedRun> run_script(const std::vector<std::string>&, const std::string&,
                                                     std::optional<std::string>, std::optional<std::chrono::seconds>,
                                                     const workspace_executor::StreamSink&,
                                                     const CancellationToken&) override {
    return unused();
  }
  Result<std::optional<std::string>> command_folder(const std::optional<std::string>&) const override {
    return unused();
  }
  Result<void> check_command_paths(std::string_view) const override { return unused(); }
  void audit_command(const workspace_executor::CommandRecord&) override {}
  std::chrono::seconds default_command_limit() const override { return std::chrono::seconds(0); }
  std::string_view after_time_limit() const override { return {}; }
  Result<std::string> python_interpreter(const CancellationToken&) override { return unused(); }

private:
  // Returns the bare unexpected value instead of a Result, since that converts to a Result of
  // whatever value type. This lets one helper serve overrides that return void, strings and
  // records alike.
  static tl::unexpected<Error> unused() { return fail_text("CountingExecutor only closes"); }
  bool hang_;
};

} // namespace morvane::app::testing
