#pragma once

// A second window start on a data folder in use brings the running program's window to the front and ends, instead
// of starting another program on the same chats and settings. The windowed program that holds the folder listens on
// "morvane.sock" in it (mode 0600 in the 0700 folder, and it answers only processes of its own user); the second start
// connects, sends the line "present" (with the desktop's startup id it was started with, "present <id>", so that the
// desktop lets the window come to the front) and ends with status 0 once the holder answers "presented". A headless
// holder does not listen, so a window start on its folder, like one whose holder does not answer in time, ends with the
// line that the folder is in use.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/cancellation.hpp"
#include "core/descriptor.hpp"
#include "shell/app_handle.hpp"

namespace morvane::app {

// How long a second start waits for the holder's answer; the holder waits a little less for its own main thread.
inline constexpr std::chrono::milliseconds kPresentAnswerLimit{10000};

// The holder's end of the socket.
class PresentListener {
public:
  // Listens on the socket in `folder`, the folder this process holds: a socket file found there was left by a program
  // that ended without removing it (the folder's lock shows that no program holds it), and is replaced. Null when no
  // socket can be made there; second starts then end saying that the folder is in use.
  static std::unique_ptr<PresentListener> open(const std::filesystem::path& folder);

  // Stops answering and removes the socket file.
  ~PresentListener();
  PresentListener(const PresentListener&) = delete;
  PresentListener& operator=(const PresentListener&) = delete;

  // Answers the requests on a thread of its own, one at a time: for each, `app`'s main window (or, when it was closed,
  // the first window left) is brought to the front on the main thread, which the answer waits for. Requests made
  // before this (while the program starts) wait in the socket's queue.
  void serve(shell::AppHandle app);

private:
  PresentListener(std::filesystem::path file, Descriptor socket, Descriptor stop_read, Descriptor stop_write);
  void answer_requests();
  void answer(Descriptor peer);

  const std::filesystem::path file_;
  const Descriptor socket_;
  // Written once to end the listening thread's wait for the next request.
  const Descriptor stop_read_;
  const Descriptor stop_write_;
  // Cancelled when the listener stops, ending a wait for the main thread.
  const CancellationToken stopping_;
  shell::AppHandle app_;
  std::thread thread_;
};

// The second start's end: asks the program holding `folder` to bring its window to the front, handing on
// `startup_id` (the desktop's startup notification id or activation token of this start; one that is not a short
// printable word is not sent). True when it answered that it did within `limit`; false when nothing listens there,
// the listener is another user's, or no answer came.
bool ask_holder_to_present(const std::filesystem::path& folder, const std::string& startup_id,
                           std::chrono::milliseconds limit = kPresentAnswerLimit);

} // namespace morvane::app
