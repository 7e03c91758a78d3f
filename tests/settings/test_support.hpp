/*
 * Gives settings tests throwaway folders, small file helpers, a log recorder and an environment
 * guard. TempFolder and ScopedEnv undo their effect when they go out of scope, so their order of
 * declaration decides the order of clean-up. The log recorder instead lives on across tests and
 * gathers lines from any thread behind a mutex, so a test that wants only its own lines calls
 * clear first.
 */
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "logging/log.hpp"
#include "settings/settings_dir.hpp"

namespace morvane::settings_test {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempFolder {
public:
  TempFolder() {
    // mkdtemp overwrites the X characters in place, so it needs a writable string and not a
    // literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "morvane-settings-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the same folder a second time, while the other object still uses it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// An application whose data folder is a fresh temporary folder.
struct TempApp {
  TempFolder root;
  // Built from root, so root must stay declared above it.
  user_settings::AppData app{root.path() / "data"};
  std::filesystem::path settings() const { return root.path() / "data" / "user_settings"; }
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // Drops the file type bits: 0100600 becomes 0600.
  return info.st_mode & 0777;
}

inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // directory_iterator gives no fixed order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps every log line of the process; registered once, on first use.
class CapturedLog : public logger::Sink {
public:
  static CapturedLog& instance() {
    static CapturedLog* log = [] {
      auto owned = std::make_unique<CapturedLog>();
      auto* raw = owned.get();
      // The logger takes ownership; the raw pointer kept here is only borrowed.
      logger::set_sink(std::move(owned));
      logger::set_max_level(logger::Level::Debug);
      return raw;
    }();
    return *log;
  }
  bool enabled(logger::Level, std::string_view) const override { return true; }
  void log(const logger::Record& record) override {
    std::lock_guard guard(mutex_);
    lines_.push_back(std::string(record.target) + " " + std::string(record.message));
  }
  void flush() override {}
  void clear() {
    std::lock_guard guard(mutex_);
    lines_.clear();
  }
  std::vector<std::string> lines() {
    std::lock_guard guard(mutex_);
    return lines_;
  }
  bool contains(std::string_view text) {
    // lines() takes the lock and returns a copy. Holding the mutex here as well would deadlock,
    // since it is not recursive.
    for (const auto& line : lines())
      if (line.find(text) != std::string::npos)
        return true;
    return false;
  }

private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Sets an environment variable for the lifetime of the guard.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied at once, because setenv may invalidate the pointer getenv returned. If nothing was
    // set, old_ stays empty and the destructor unsets the variable.
    if (const char* old = std::getenv(name))
      old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

private:
  std::string name_;
  std::optional<std::string> old_;
};

} // namespace morvane::settings_test
