#include "workspace/local_executor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "core/os_error.hpp"
#include "core/regular_file.hpp"
#include "core/utf8.hpp"
#include "workspace/child_process.hpp"
#include "workspace/login_shell.hpp"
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
      while (boundary + 3 > cut && boundary > 0 && (static_cast<unsigned char>(pending_[boundary]) & 0xC0) == 0x80)
        --boundary;
      if ((static_cast<unsigned char>(pending_[boundary]) & 0xC0) != 0x80)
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

} // namespace

std::string LocalExecutor::resolve(std::string_view path) const {
  if (path.starts_with('/'))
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
  const std::string resolved = resolve(path);
  auto bytes = regular_file::read(resolved, regular_file::kToolFileLimit);
  if (!bytes)
    return fail("Failed to read {}: {}", resolved, bytes.error().message);
  return bytes;
}

Result<FileRead> LocalExecutor::read_file_checked(std::string_view path, const CancellationToken& token) {
  auto bytes = read_file(path, token);
  if (!bytes)
    return tl::unexpected(std::move(bytes.error()));
  std::string text = utf8_lossy(*bytes);
  const bool replaced = text != *bytes;
  return FileRead{std::move(text), false, replaced, {}};
}

Result<void> LocalExecutor::write_file(std::string_view path, std::string_view content, const CancellationToken&) {
  const std::string resolved = resolve(path);
  const std::filesystem::path parent = std::filesystem::path(resolved).parent_path();
  std::error_code error;
  if (!parent.empty() && (std::filesystem::create_directories(parent, error), error))
    return fail("Failed to create parent dir: {}", os_error_text(error.value()));
  auto failure = [&] { return fail("Failed to write {}: {}", resolved, os_error_text(errno)); };
  auto file = regular_file::open_for_writing(resolved, O_TRUNC);
  if (!file)
    return fail("Failed to write {}: {}", resolved, file.error().message);
  while (!content.empty()) {
    const ssize_t put = ::write(file->get(), content.data(), content.size());
    if (put < 0 && errno == EINTR)
      continue;
    if (put < 0)
      return failure();
    content.remove_prefix(static_cast<std::size_t>(put));
  }
  if (::close(file->release()) != 0)
    return failure();
  return {};
}

Result<std::vector<DirEntry>> LocalExecutor::list_dir(std::string_view path, const CancellationToken&) {
  const std::string resolved = resolve(path);
  DIR* folder = ::opendir(resolved.c_str());
  if (folder == nullptr)
    return fail("Failed to read dir {}: {}", resolved, os_error_text(errno));
  std::unique_ptr<DIR, int (*)(DIR*)> guard(folder, ::closedir);
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(folder);
    if (entry == nullptr) {
      if (errno != 0)
        return fail("Dir entry error: {}", os_error_text(errno));
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..")
      continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      is_dir = ::fstatat(::dirfd(folder), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    }
    entries.push_back(DirEntry{utf8_lossy(name), is_dir});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<void> LocalExecutor::mkdir(std::string_view path, const CancellationToken&) {
  const std::string resolved = resolve(path);
  std::error_code error;
  std::filesystem::create_directories(resolved, error);
  if (error)
    return fail("Failed to mkdir {}: {}", resolved, os_error_text(error.value()));
  return {};
}

Result<void> LocalExecutor::remove(std::string_view path, const CancellationToken&) {
  const std::string resolved = resolve(path);
  struct stat info {};
  if (::stat(resolved.c_str(), &info) != 0)
    return fail("Path not found: {}", resolved);
  if (S_ISDIR(info.st_mode)) {
    // remove_all takes a link to a folder away as a link; the folder it points to stays.
    std::error_code error;
    std::filesystem::remove_all(resolved, error);
    if (error)
      return fail("Failed to remove dir: {}", os_error_text(error.value()));
    return {};
  }
  if (::unlink(resolved.c_str()) != 0)
    return fail("Failed to remove file: {}", os_error_text(errno));
  return {};
}

Result<void> LocalExecutor::rename(std::string_view from, std::string_view to, const CancellationToken&) {
  const std::string source = resolve(from);
  const std::string target = resolve(to);
  if (::rename(source.c_str(), target.c_str()) != 0)
    return fail("Failed to rename: {}", os_error_text(errno));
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
  return ExecResult{utf8_lossy(output->out), utf8_lossy(output->err), exit_code_of(output->wait_status)};
}

Result<void> LocalExecutor::close(const CancellationToken&) {
  return {};
}

} // namespace morvane::workspace_executor
