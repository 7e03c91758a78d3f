#include "workspace/local_executor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/descriptor.hpp"
#include "core/os_error.hpp"
#include "core/regular_file.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "workspace/child_process.hpp"
#include "workspace/command_confinement.hpp"
#include "workspace/ignore.hpp"
#include "workspace/login_shell.hpp"
#include "workspace/output_sources.hpp"
#include "workspace/own_files.hpp"
#include "workspace/shell_command.hpp"

namespace morvane::workspace_executor {

namespace {

// One output stream of `exec`: raw bytes cut into lines at line feeds (a carriage return before the line feed is
// dropped), each line decoded and followed by one line feed, handed to the callback and kept under the cap. An
// unfinished line never holds more than about `kLongLinePiece` bytes: past that its start is passed on as a piece.
class LineCollector {
public:
  explicit LineCollector(const OutputCallback* callback) : callback_(callback) {}

  void add(std::string_view bytes) {
    pending_.append(bytes);
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(pending_.data() + start, end - start);
      if (line.ends_with('\r'))
        line.remove_suffix(1);
      emit(line, true);
    }
    pending_.erase(0, start);
    if (pending_.size() > LocalExecutor::kLongLinePiece) {
      std::size_t cut = pending_.size();
      if (pending_.back() == '\r') // it may yet turn out to end the line
        --cut;
      // Keep a character whole when the bytes allow it; invalid bytes are cut anywhere.
      std::size_t boundary = cut;
      while (boundary + 3 > cut && boundary > 0 && utf8_continuation(pending_[boundary]))
        --boundary;
      if (!utf8_continuation(pending_[boundary]))
        cut = boundary;
      emit(std::string_view(pending_).substr(0, cut), false);
      pending_.erase(0, cut);
    }
  }

  // The last line, when the stream did not end with a line feed.
  void finish() {
    if (!pending_.empty() || in_line_)
      emit(pending_, true);
    pending_.clear();
  }

  std::string kept;
  bool truncated = false;

private:
  void emit(std::string_view raw, bool line_end) {
    in_line_ = !line_end;
    const bool to_callback = callback_ != nullptr && *callback_;
    if (truncated && !to_callback)
      return;
    std::string text = utf8_lossy(raw);
    if (line_end)
      text += '\n';
    if (!truncated) {
      const std::size_t room = kExecOutputCap - kept.size();
      if (text.size() <= room) {
        kept += text;
      } else {
        kept.append(text, 0, utf8_floor(text, room));
        truncated = true;
      }
    }
    if (to_callback)
      (*callback_)(std::move(text));
  }

  const OutputCallback* callback_;
  std::string pending_;
  bool in_line_ = false; // a piece of the current line went out already
};

tl::unexpected<Error> os_failure(int error) {
  return fail_text(os_error_text(error));
}

std::optional<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), std::free);
  if (!resolved)
    return std::nullopt;
  return std::string(resolved.get());
}

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

// The folder part of a path as the path-join rule sees it: "" for a bare name, nothing for "/" itself.
std::optional<std::string> parent_of(const std::string& path) {
  std::string trimmed = without_trailing_slashes(path);
  while (trimmed.size() > 2 && trimmed.ends_with("/."))
    trimmed = without_trailing_slashes(trimmed.substr(0, trimmed.size() - 2));
  if (trimmed == "/" || trimmed.empty())
    return std::nullopt;
  const std::size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos)
    return std::string();
  if (slash == 0)
    return std::string("/");
  return without_trailing_slashes(trimmed.substr(0, slash));
}

bool is_folder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates the folder and its missing parents (mode 0777 before the mask); an existing folder is no error.
Result<void> create_folders(const std::string& path) {
  if (path.empty())
    return {};
  if (::mkdir(path.c_str(), 0777) == 0)
    return {};
  int error = errno;
  if (error == ENOENT) {
    if (const auto parent = parent_of(path); parent && !parent->empty() && *parent != path) {
      MORVANE_TRY(create_folders(*parent));
      if (::mkdir(path.c_str(), 0777) == 0)
        return {};
      error = errno;
    }
  }
  if (is_folder(path))
    return {};
  return os_failure(error);
}

Result<void> create_parent_folders(const std::string& path) {
  if (const auto parent = parent_of(path))
    return create_folders(*parent);
  return {};
}

// Removes the folder `name` inside the open folder `at` with everything below it. Nothing is ever followed: a
// folder swapped for a link while we walk is opened with O_NOFOLLOW and fails, and is then unlinked as the link.
Result<void> remove_tree_at(int at, const char* name) {
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOTDIR || errno == ELOOP) {
      if (::unlinkat(at, name, 0) != 0)
        return os_failure(errno);
      return {};
    }
    return os_failure(errno);
  }
  DIR* opened = ::fdopendir(fd);
  if (!opened) {
    const int error = errno;
    ::close(fd);
    return os_failure(error);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> folder(opened, ::closedir);
  // A file system may skip entries when its folder changes during the listing: list again until it is empty.
  for (int pass = 0; pass < 8; ++pass) {
    bool removed_any = false;
    errno = 0;
    while (const dirent* entry = ::readdir(opened)) {
      const std::string_view entry_name(entry->d_name);
      if (entry_name == "." || entry_name == "..")
        continue;
      bool is_dir = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat info {};
        is_dir = ::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
      }
      if (is_dir)
        MORVANE_TRY(remove_tree_at(fd, entry->d_name));
      else if (::unlinkat(fd, entry->d_name, 0) != 0)
        MORVANE_TRY(errno == EISDIR ? remove_tree_at(fd, entry->d_name) : Result<void>(os_failure(errno)));
      removed_any = true;
    }
    if (!removed_any)
      break;
    ::rewinddir(opened);
  }
  folder.reset();
  if (::unlinkat(at, name, AT_REMOVEDIR) != 0)
    return os_failure(errno);
  return {};
}

// The path a deletion would act on, with the folders above it resolved but not the last component (a link is
// removed itself, so it must be compared as itself).
std::optional<std::string> deletion_target(const std::string& full) {
  const std::string trimmed = without_trailing_slashes(full);
  const std::size_t slash = trimmed.rfind('/');
  const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || trimmed == "/")
    return real_path(full);
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
  const auto real_parent = real_path(parent);
  if (!real_parent)
    return std::nullopt;
  return (*real_parent == "/" ? "" : *real_parent) + "/" + name;
}

std::optional<std::string> refusal_for(const std::string& target, const std::string& workspace) {
  const auto root = real_path(workspace.empty() ? "." : workspace);
  if (root && target == *root)
    return "Refusing to delete the workspace root directory";
  if (target == "/")
    return "Refusing to delete the root directory";
  if (const char* home = std::getenv("HOME"); home && *home)
    if (const auto real_home = real_path(home); real_home && target == *real_home)
      return "Refusing to delete the home directory";
  if (root && root->starts_with(target + "/"))
    return "Refusing to delete a folder that holds the workspace";
  return std::nullopt;
}

// The program's own files are not the model's to change, whatever folder the workspace is: the database by any name,
// and what else lies in the data folder (the worktrees aside).
Result<void> refuse_own_files(std::string_view verb, std::string_view path, const std::string& full, bool follow) {
  if (auto reason = own_files_refusal(full, follow))
    return fail("Failed to {} '{}': {}", verb, path, *reason);
  return {};
}

} // namespace

std::string LocalExecutor::resolve(std::string_view given) const {
  // A name the tools showed quoted (its bytes are not UTF-8) comes back in that form.
  const auto unquoted = unquoted_name(given);
  const std::string_view path = unquoted ? std::string_view(*unquoted) : given;
  // Without a root (a call with no workspace) a relative path is taken as given, never from the file system root.
  if (path.starts_with('/') || root_.empty())
    return std::string(path);
  std::string out = root_;
  if (!out.ends_with('/'))
    out += '/';
  out += path;
  return out;
}

std::string LocalExecutor::folder_of(const std::optional<std::string>& folder) const {
  return folder ? resolve(*folder) : root_;
}

std::string LocalExecutor::label() const {
  return fmt::format("local:{}", root_);
}

Result<void> LocalExecutor::ping(const CancellationToken&) {
  struct stat info {};
  if (::stat(root_.c_str(), &info) != 0)
    return fail("Local workspace path does not exist: {}", root_);
  return {};
}

Result<ExecResult> LocalExecutor::exec(std::string_view command, std::optional<std::string> folder,
                                       OutputCallback on_output, const CancellationToken& token) {
  token.check();
  ProcessSpec spec;
  spec.argv = login_shell_argv(command);
  spec.cwd = folder_of(folder);
  spec.own_process_group = true;
  auto child = ChildProcess::start(spec);
  if (!child)
    return fail("Failed to spawn: {}", os_error_text(child.error()));

  LineCollector out(&on_output);
  LineCollector err(nullptr);
  auto read = child->read_to_end(
      [&](Stream stream, std::string_view data) { (stream == Stream::out ? out : err).add(data); }, token);
  if (!read)
    return fail("{} read error: {}", read.error().stream == Stream::out ? "stdout" : "stderr",
                os_error_text(read.error().error));
  out.finish();
  err.finish();
  auto status = child->wait(token);
  if (!status)
    return fail("Failed to wait: {}", os_error_text(status.error()));

  ExecResult result{std::move(out.kept), std::move(err.kept), exit_code_of(*status)};
  if (out.truncated || err.truncated)
    result.stdout += kExecTruncatedMarker;
  return result;
}

Result<std::string> LocalExecutor::read_file(std::string_view path, const CancellationToken&) {
  return regular_file::read(resolve(path), regular_file::kToolFileLimit);
}

Result<FileRead> LocalExecutor::read_file_checked(std::string_view path, const CancellationToken& token) {
  FileRead read;
  MORVANE_TRY(read_file_checked_into(path, read, token));
  return read;
}

Result<void> LocalExecutor::read_file_checked_into(std::string_view path, FileRead& read, const CancellationToken&) {
  MORVANE_TRY(regular_file::read_into(resolve(path), regular_file::kToolFileLimit, read.content));
  read.cut = false;
  read.replaced = false;
  read.markers.clear();
  // Most files are text: checked without a copy.
  if (!utf8_valid(read.content)) {
    std::string text = utf8_lossy(read.content);
    read.replaced = text != read.content;
    read.content = std::move(text);
  }
  return {};
}

Result<std::uint64_t> LocalExecutor::count_lines(std::string_view path, const CancellationToken&) {
  // Counted while reading, a piece at a time, with the same answers as reading the whole text: the UTF-8 check
  // holds back a character cut at the end of a piece until the next one.
  std::string window;
  std::uint64_t feeds = 0;
  char last = '\n';
  bool valid = true;
  MORVANE_TRY(regular_file::read_chunks(resolve(path), regular_file::kToolFileLimit, [&](std::string_view piece) {
    if (!valid || piece.empty())
      return;
    feeds += static_cast<std::uint64_t>(std::count(piece.begin(), piece.end(), '\n'));
    last = piece.back();
    window.append(piece);
    // Hold back a character whose rest is still to come.
    const std::size_t keep = utf8_cut_tail(window);
    valid = utf8_valid(std::string_view(window).substr(0, window.size() - keep));
    window.erase(0, window.size() - keep);
  }));
  if (!valid || !utf8_valid(window))
    return fail_text(std::string(kNotUtf8Text));
  return feeds + (last != '\n' ? 1 : 0);
}

Result<FileStat> LocalExecutor::stat(std::string_view path, const CancellationToken&) {
  struct stat info {};
  if (::stat(resolve(path).c_str(), &info) != 0)
    return fail_text(os_error_text(errno));
  return FileStat{static_cast<std::uint64_t>(info.st_size), FileTime{static_cast<std::int64_t>(info.st_mtim.tv_sec),
                                                                     static_cast<std::uint32_t>(info.st_mtim.tv_nsec)}};
}

std::string LocalExecutor::file_identity(std::string_view path) const {
  return utf8_lossy(resolve(path));
}

Result<void> LocalExecutor::write_file(std::string_view path, std::string_view content, const CancellationToken&) {
  const std::string resolved = resolve(path);
  MORVANE_TRY(refuse_own_files("write", path, resolved, true));
  MORVANE_TRY(create_parent_folders(resolved));
  return regular_file::replace(resolved, content);
}

Result<Replace> LocalExecutor::replace_file(std::string_view path, std::string_view content,
                                            const std::optional<std::string>& expected, const CancellationToken&) {
  const std::string resolved = resolve(path);
  MORVANE_TRY(refuse_own_files("write", path, resolved, true));
  MORVANE_TRY(create_parent_folders(resolved));
  bool changed = false;
  // The file found as read, kept open across the rename: what a writer appends to it between that check and the
  // rename (a log written as it is patched) lands in the replaced file, and is carried over below.
  std::optional<Descriptor> as_read;
  std::string written_to;
  auto replaced = regular_file::replace(resolved, content, [&](const std::string& target) -> Result<void> {
    bool same = false;
    if (expected) {
      struct stat status {};
      if (auto file = regular_file::open_checked(target, regular_file::kToolFileLimit, status)) {
        std::string now;
        same = regular_file::read_from(target, file->get(), regular_file::kToolFileLimit,
                                       [&](std::string_view piece) -> Result<void> {
                                         now.append(piece);
                                         return {};
                                       }) &&
               now == *expected;
        as_read = std::move(*file);
        written_to = target;
      }
    } else {
      struct stat info {};
      same = ::stat(target.c_str(), &info) != 0 && errno == ENOENT;
    }
    if (same)
      return {};
    changed = true;
    return fail_text("the file changed after it was read");
  });
  if (changed)
    return Replace::file_changed;
  MORVANE_TRY(std::move(replaced));
  // A file written in place (one with other hard links) is the one kept open: nothing was left behind.
  struct stat kept {};
  struct stat now {};
  const bool renamed = as_read && ::fstat(as_read->get(), &kept) == 0 && ::stat(written_to.c_str(), &now) == 0 &&
                       (kept.st_ino != now.st_ino || kept.st_dev != now.st_dev);
  if (renamed) {
    std::string late;
    MORVANE_TRY(regular_file::read_from(written_to, as_read->get(), regular_file::kToolFileLimit,
                                        [&](std::string_view piece) -> Result<void> {
                                          late.append(piece);
                                          return {};
                                        }));
    if (!late.empty()) {
      auto file = MORVANE_TRY(regular_file::open_for_writing(written_to, O_APPEND));
      MORVANE_TRY(regular_file::write_all(file.get(), late));
    }
  }
  return Replace::made;
}

Result<void> LocalExecutor::append_file(std::string_view path, std::string_view content, const CancellationToken&) {
  const std::string resolved = resolve(path);
  MORVANE_TRY(refuse_own_files("append to", path, resolved, true));
  auto file = MORVANE_TRY(regular_file::open_for_writing(resolved, O_APPEND));
  return regular_file::write_all(file.get(), content);
}

Result<std::vector<DirEntry>> LocalExecutor::list_dir(std::string_view path, const CancellationToken&) {
  DIR* folder = ::opendir(resolve(path).c_str());
  if (folder == nullptr)
    return os_failure(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> guard(folder, ::closedir);
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(folder);
    if (entry == nullptr) {
      if (errno != 0)
        return os_failure(errno);
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..")
      continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(::dirfd(folder), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return os_failure(errno);
      is_dir = S_ISDIR(info.st_mode);
    }
    entries.push_back(DirEntry{std::string(name), is_dir});
  }
  return entries;
}

Result<void> LocalExecutor::walk_files(std::string_view path, const WalkFilter&,
                                       const std::function<bool(const WalkedFile&)>& on_file,
                                       const CancellationToken& token) {
  const std::string root = resolve(path);
  const RelativePaths relative(root, root_);
  workspace_executor::walk_files(root, [&](const std::string& file) {
    return !token.cancelled() && on_file(WalkedFile{file, relative(file)});
  });
  token.check();
  return {};
}

Result<void> LocalExecutor::mkdir(std::string_view path, const CancellationToken&) {
  const std::string resolved = resolve(path);
  MORVANE_TRY(refuse_own_files("create", path, resolved, true));
  return create_folders(resolved);
}

Result<void> LocalExecutor::remove(std::string_view path, const CancellationToken&) {
  const std::string full = resolve(path);
  // The refusals of the root, the home and the workspace come first: they name what the path is.
  auto own_refused = refuse_own_files("delete", path, full, false);
  struct stat info {};
  if (::lstat(full.c_str(), &info) != 0)
    return own_refused ? os_failure(errno) : own_refused;
  const auto target = deletion_target(full);
  if (!target)
    return os_failure(errno);
  if (auto refusal = refusal_for(*target, root_))
    return fail_text(std::move(*refusal));
  MORVANE_TRY(std::move(own_refused));

  const std::size_t slash = target->rfind('/');
  const std::string parent = slash == 0 ? "/" : target->substr(0, slash);
  const std::string name = target->substr(slash + 1);
  Descriptor folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0)
    return os_failure(errno);
  struct stat own {};
  if (::fstatat(folder.get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0)
    return os_failure(errno);
  if (S_ISDIR(own.st_mode))
    return remove_tree_at(folder.get(), name.c_str());
  if (::unlinkat(folder.get(), name.c_str(), 0) != 0)
    return os_failure(errno);
  return {};
}

Result<void> LocalExecutor::rename(std::string_view from, std::string_view to, const CancellationToken&) {
  const std::string source = resolve(from);
  const std::string target = resolve(to);
  MORVANE_TRY(refuse_own_files("move", from, source, false));
  MORVANE_TRY(refuse_own_files("move onto", to, target, false));
  MORVANE_TRY(create_parent_folders(target));
  if (::rename(source.c_str(), target.c_str()) != 0)
    return os_failure(errno);
  return {};
}

Result<bool> LocalExecutor::exists(std::string_view path, const CancellationToken&) {
  struct stat info {};
  return ::stat(resolve(path).c_str(), &info) == 0;
}

Result<std::string> LocalExecutor::canonicalize(std::string_view path, const CancellationToken&) {
  const std::string resolved = resolve(path);
  std::unique_ptr<char, void (*)(void*)> canonical(::realpath(resolved.c_str(), nullptr), std::free);
  if (!canonical)
    return fail("Failed to canonicalize {}: {}", resolved, os_error_text(errno));
  return std::string(canonical.get());
}

Result<ProgramOutput> LocalExecutor::run_program(const std::vector<std::string>& argv,
                                                 std::optional<std::string> folder, std::chrono::seconds limit,
                                                 const CancellationToken& token) {
  ProcessSpec spec;
  spec.argv = argv;
  // Without a root an empty folder is this process's own, as a relative path is.
  spec.cwd = folder ? resolve(*folder) : ".";
  if (spec.cwd->empty())
    spec.cwd = ".";
  spec.own_process_group = true;

  // The limit cancels a child of the caller's token, so the caller's own cancellation still reads as its own.
  const CancellationToken run = token.child();
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  CancellationToken timer = Runtime::global().run_after(limit, [run, timed_out] {
    timed_out->store(true);
    run.cancel();
  });
  try {
    auto collected = collect_output(spec, run);
    timer.cancel();
    if (!collected)
      return fail_text(os_error_text(collected.error()), ErrorKind::not_started);
    return ProgramOutput{utf8_lossy(collected->out), utf8_lossy(collected->err), exit_code_of(collected->wait_status),
                         describe_wait_status(collected->wait_status)};
  } catch (const Cancelled&) {
    timer.cancel();
    if (token.cancelled() || !timed_out->load())
      throw;
    return fail("{} was stopped after {} seconds without finishing", fmt::join(argv, " "), limit.count());
  }
}

Result<StreamedRun> LocalExecutor::run_streamed(const StreamCommand& command, std::optional<std::string> folder,
                                                std::optional<std::chrono::seconds> limit, const StreamSink& sink,
                                                const CancellationToken& token) {
  token.check();
  ProcessSpec spec;
  spec.argv = command.argv.empty() ? login_shell_argv(command.line) : command.argv;
  spec.cwd = folder_of(folder);
  spec.own_process_group = true;
  auto child = ChildProcess::start(spec);
  if (!child)
    return fail_text(os_error_text(child.error()), ErrorKind::not_started);

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limit)
    deadline = std::chrono::steady_clock::now() + *limit;
  OutputSources sources(*child, token, deadline);
  // The whole tree: a pipeline's other members would otherwise go on writing into a pipe nobody reads, and what the
  // command started must not outlive its stop.
  auto end_now = [&](StreamEnd end) {
    child->kill_tree();
    (void)child->wait(token);
    sink.on_tick();
    return StreamedRun{end, -1};
  };
  int status = 0;
  for (bool running = true; running;) {
    OutputEvent event = next_output_event(sources);
    switch (event.kind) {
    case OutputEvent::Kind::out_line:
    case OutputEvent::Kind::err_line:
      if (!sink.on_line(event.stream, event.line))
        return end_now(StreamEnd::stopped);
      break;
    case OutputEvent::Kind::tick:
      sink.on_tick();
      break;
    case OutputEvent::Kind::exited:
      if (event.error != 0)
        return fail_text(os_error_text(event.error));
      status = event.status;
      running = false;
      break;
    case OutputEvent::Kind::deadline:
      return end_now(StreamEnd::timed_out);
    case OutputEvent::Kind::stream_end:
      break;
    }
  }
  // What the pipes still hold comes after the end, standard output first; nothing stops the run any more.
  sources.drain();
  for (const Stream stream : {Stream::out, Stream::err}) {
    for (const auto& line : sources.remaining_lines(stream))
      (void)sink.on_line(stream, line);
  }
  sink.on_tick();
  return StreamedRun{StreamEnd::exited, exit_code_of(status)};
}

Result<ExecResult> LocalExecutor::git(const std::vector<std::string>& args, std::optional<std::string> folder,
                                      const CancellationToken& token) {
  ProcessSpec spec;
  spec.argv.push_back("git");
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = folder_of(folder);
  // git started anywhere else would act on the repository around this program's own folder.
  struct stat info {};
  if (spec.cwd->empty() || ::stat(spec.cwd->c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      ::access(spec.cwd->c_str(), X_OK) != 0)
    return fail("Not an existing folder: {}", *spec.cwd);
  for (const auto& [name, value] : kGitEnvironment)
    spec.env.emplace_back(name, value);
  auto output = collect_output(spec, token);
  if (!output)
    return fail("Failed to spawn git: {}. Is git installed?", os_error_text(output.error()));
  return ExecResult{std::move(output->out), utf8_lossy(output->err), exit_code_of(output->wait_status)};
}

Result<void> LocalExecutor::close(const CancellationToken&) {
  return {};
}

// ---- the commands and scripts of tools ----

Result<StreamedRun> LocalExecutor::run_script(const std::vector<std::string>& argv, const std::string& script,
                                              std::optional<std::string> folder,
                                              std::optional<std::chrono::seconds> limit, const StreamSink& sink,
                                              const CancellationToken& token) {
  StreamCommand command{{}, argv};
  command.argv.emplace_back("-c");
  command.argv.push_back(script);
  auto ran = run_streamed(command, std::move(folder), limit, sink, token);
  if (!ran && ran.error().kind != ErrorKind::not_started)
    return fail_text(fmt::format("Failed to wait for Python process: {}", ran.error().message));
  return ran;
}

Result<std::optional<std::string>> LocalExecutor::command_folder(const std::optional<std::string>& cwd) const {
  std::string folder = cwd ? resolve_path(root_, *cwd) : root_;
  MORVANE_TRY(check_path_containment(root_, folder));
  std::error_code error;
  if (!std::filesystem::exists(folder, error))
    return fail_text(fmt::format("Error: Target directory does not exist: {}", folder));
  return std::optional<std::string>(std::move(folder));
}

Result<void> LocalExecutor::check_command_paths(std::string_view command) const {
  return validate_command_paths(command, root_);
}

void LocalExecutor::audit_command(const CommandRecord&) {}

std::string_view LocalExecutor::after_time_limit() const {
  return "; it was stopped with every process it started.";
}

Result<std::string> LocalExecutor::python_interpreter(const CancellationToken& token) {
  auto version = [&](const char* program) -> std::optional<CollectedOutput> {
    ProcessSpec spec;
    spec.argv = {program, "--version"};
    auto output = collect_output(spec, token);
    if (!output)
      return std::nullopt;
    return std::move(*output);
  };
  if (auto python3 = version("python3");
      python3 && WIFEXITED(python3->wait_status) && WEXITSTATUS(python3->wait_status) == 0)
    return std::string("python3");
  if (auto python = version("python");
      python && WIFEXITED(python->wait_status) && WEXITSTATUS(python->wait_status) == 0) {
    const std::string& said = python->out.empty() ? python->err : python->out;
    if (said.find("Python 3") != std::string::npos)
      return std::string("python");
  }
  return fail_text("Python 3 is not installed or not found in PATH. Please install Python 3 "
                   "(https://www.python.org/downloads/) and ensure it's in your system PATH.");
}

} // namespace morvane::workspace_executor
