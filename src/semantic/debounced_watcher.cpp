#include "semantic/debounced_watcher.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>

#include "core/fatal.hpp"
#include "core/runtime.hpp"

namespace morvane::watcher {

namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string errno_text(int error) {
  return std::strerror(error);
}

} // namespace

struct DebouncedWatcher::Impl {
  std::chrono::milliseconds debounce{};
  Handler handler;
  Lost lost;
  // Set, for good, when a watched root is gone or the reading ends.
  std::atomic<bool> dead{false};
  int inotify = -1;
  int stop = -1;
  // The reading thread, made on the runtime's worker (see `create`); `dropped` once the watcher is gone, after which
  // none is made.
  std::mutex thread_mutex;
  std::thread thread;
  bool dropped = false;

  // The folder of each watch, and whether folders made inside it are watched too.
  struct Watched {
    std::filesystem::path folder;
    bool recursive = false;
    // A folder given to `watch`, not one found below it.
    bool root = false;
  };
  std::mutex mutex;
  std::map<int, Watched> watches;

  ~Impl() {
    if (inotify >= 0)
      ::close(inotify);
    if (stop >= 0)
      ::close(stop);
  }

  // `found`, when given, receives every entry below `folder` met while its folders are being watched: a folder made
  // (or moved in) with content already in it reports that content, which no event of the new watches will.
  Result<void> add(const std::filesystem::path& folder, bool recursive, bool root,
                   std::vector<std::filesystem::path>* found = nullptr) {
    int wd = ::inotify_add_watch(inotify, folder.c_str(), kMask);
    if (wd < 0)
      return fail("cannot watch {}: {}", folder.string(), errno_text(errno));
    {
      std::lock_guard lock(mutex);
      watches[wd] = Watched{folder, recursive, root};
    }
    if (!recursive)
      return {};
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator
             it(folder, std::filesystem::directory_options::skip_permission_denied, error),
         end;
         !error && it != end; it.increment(error)) {
      if (found)
        found->push_back(it->path());
      if (it->is_directory(error) && !it->is_symlink(error)) {
        int sub = ::inotify_add_watch(inotify, it->path().c_str(), kMask);
        if (sub >= 0) {
          std::lock_guard lock(mutex);
          watches[sub] = Watched{it->path(), true, false};
        }
      }
    }
    return {};
  }

  void run() {
    read_events();
    dead = true;
  }

  void read_events() {
    std::vector<std::filesystem::path> pending;
    std::unordered_set<std::string> seen;
    // The delivery time of the open batch; a batch is open while `pending` holds paths.
    std::chrono::steady_clock::time_point deadline{};
    alignas(inotify_event) char buffer[16 * 1024];

    auto note = [&](std::filesystem::path path) {
      if (seen.insert(path.native()).second)
        pending.push_back(std::move(path));
      else
        return;
      if (pending.size() == 1)
        deadline = std::chrono::steady_clock::now() + debounce;
    };

    while (true) {
      int timeout = -1;
      if (!pending.empty()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<long long>(0, left.count()));
      }
      pollfd fds[2] = {{stop, POLLIN, 0}, {inotify, POLLIN, 0}};
      int ready = ::poll(fds, 2, timeout);
      if (ready < 0 && errno != EINTR)
        return;
      if (fds[0].revents)
        return;
      if (ready > 0 && (fds[1].revents & POLLIN)) {
        ssize_t size = ::read(inotify, buffer, sizeof buffer);
        for (ssize_t offset = 0; size > 0 && offset < size;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
          offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          if (event->mask & IN_Q_OVERFLOW) {
            handler(fail_text("file-system event queue overflowed"));
            continue;
          }
          std::optional<Watched> watched;
          {
            std::lock_guard lock(mutex);
            auto found = watches.find(event->wd);
            if (found != watches.end()) {
              watched = found->second;
              if (event->mask & IN_IGNORED)
                watches.erase(found);
            }
          }
          // The root itself deleted, moved away or unmounted (its watch then follows the folder wherever it went,
          // or ends): what is open is delivered, and nothing more is read, since no path would be right.
          if (watched && watched->root && (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED))) {
            dead = true;
            if (!pending.empty())
              handler(std::move(pending));
            if (lost)
              lost();
            return;
          }
          if (!watched || (event->mask & IN_IGNORED))
            continue;
          std::filesystem::path path = event->len ? watched->folder / event->name : watched->folder;
          std::vector<std::filesystem::path> inside;
          if (watched->recursive && (event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)))
            (void)add(path, true, false, &inside);
          note(std::move(path));
          for (auto& entry : inside)
            note(std::move(entry));
        }
      }
      if (!pending.empty() && std::chrono::steady_clock::now() >= deadline) {
        Batch batch;
        batch.swap(pending);
        seen.clear();
        handler(std::move(batch));
      }
    }
  }
};

Result<std::unique_ptr<DebouncedWatcher>> DebouncedWatcher::create(std::chrono::milliseconds debounce, Handler handler,
                                                                   Lost lost) {
  auto impl = std::make_shared<Impl>();
  impl->debounce = debounce;
  impl->handler = std::move(handler);
  impl->lost = std::move(lost);
  impl->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify < 0)
    return fail("cannot create a file watcher: {}", errno_text(errno));
  impl->stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->stop < 0)
    return fail("cannot create a file watcher: {}", errno_text(errno));
  // The reading thread is made on the runtime's worker rather than here: set-up makes a watcher on the main thread
  // of the program's start, where a thread's start is dear. Events that come meanwhile wait in the kernel's queue.
  // The thread holds the state it reads, so it may outlive the watcher object when dropped from its own handler.
  Runtime::global().post([keep = impl] {
    std::lock_guard lock(keep->thread_mutex);
    if (keep->dropped)
      return;
    keep->thread = std::thread([impl = keep.get(), keep] {
      try {
        impl->run();
      } catch (...) {
        report_fatal(describe_escape(std::current_exception(), std::source_location::current()));
      }
    });
  });
  return std::unique_ptr<DebouncedWatcher>(new DebouncedWatcher(std::move(impl)));
}

DebouncedWatcher::~DebouncedWatcher() {
  std::uint64_t one = 1;
  (void)!::write(impl_->stop, &one, sizeof one);
  std::thread thread;
  {
    std::lock_guard lock(impl_->thread_mutex);
    impl_->dropped = true;
    thread = std::move(impl_->thread);
  }
  if (!thread.joinable())
    return;
  if (thread.get_id() == std::this_thread::get_id())
    thread.detach();
  else
    thread.join();
}

Result<void> DebouncedWatcher::watch(const std::filesystem::path& folder, bool recursive) {
  return impl_->add(folder, recursive, true);
}

bool DebouncedWatcher::alive() const {
  return !impl_->dead;
}

} // namespace morvane::watcher
