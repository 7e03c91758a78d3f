/*
 * Runs curl once for the results page, in a task of its own, and then once for each video id to
 * get its description. The task and its caller share a Download record under a mutex; shared
 * ownership keeps it alive for a task that outlasts the caller's wait of 15 seconds. The caller
 * then takes the page out, collects distinct ids in page order and writes the videos as JSON. A
 * failed description costs a video its title, not its place.
 */
#include "files/youtube.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "files/service_replies.hpp"
#include "files/web_services.hpp"
#include "http/client.hpp"
#include "workspace/child_process.hpp"
#include "json/write.hpp"

namespace morvane::commands::youtube {

namespace {

using namespace std::chrono_literals;
using workspace_executor::ChildProcess;
using workspace_executor::ProcessSpec;
using workspace_executor::Stream;

constexpr std::string_view kBrowserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                                           "Gecko) Chrome/124.0.0.0 Safari/537.36";

// What a curl run printed on its standard output (standard error is dropped), or the failure to run it. The exit
// status is the wait's, or none when the wait failed.
struct CurlRun {
  std::string out;
  std::optional<int> status;
};

// Fails only when curl cannot be started or read. A curl that ran and reported an error is still a
// result, with its exit code in `status`.
Result<CurlRun> run_curl(std::vector<std::string> argv, const CancellationToken& token) {
  // Not a process group of its own: a run that is let go finishes by itself within curl's own time limit.
  auto child = ChildProcess::start(ProcessSpec{.argv = std::move(argv)});
  if (!child)
    return fail("{} (os error {})", std::strerror(child.error()), child.error());
  CurlRun run;
  auto read = child->read_to_end(
      [&](Stream stream, std::string_view data) {
        // Past the tool body limit the output is read and dropped until curl's own time limit ends it.
        if (stream == Stream::out)
          run.out.append(data.substr(0, http::kToolBodyLimit - std::min(run.out.size(), http::kToolBodyLimit)));
      },
      token);
  if (!read)
    return fail("{} (os error {})", std::strerror(read.error().error), read.error().error);
  // A curl ended by a signal has no exit code, so `status` stays empty and does not pass as 0.
  if (auto waited = child->wait(token); waited && WIFEXITED(*waited))
    run.status = WEXITSTATUS(*waited);
  return run;
}

// How the page download ended.
struct Download {
  // Guards the three results below. A cancelled task sets none of them, and search_youtube reads
  // that state as a cancelled call.
  std::mutex mutex;
  std::optional<std::string> page;
  std::optional<std::string> failure; // the task's failure text
  std::optional<std::string> fault;   // anything else that escaped it
};

// Each match moves `rest` forward, so the ids keep their page order. Repeats are skipped and do
// not count: matches A, A, B with n = 2 give A, B.
std::vector<std::string> collect_ids(const std::string& page, const RE2& pattern, std::uint64_t n) {
  std::vector<std::string> ids;
  re2::StringPiece rest(page);
  std::string id;
  while (ids.size() < n && RE2::FindAndConsume(&rest, pattern, &id)) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end())
      ids.push_back(id);
  }
  return ids;
}

} // namespace

Result<std::string> search_youtube(const std::string& query, std::optional<std::uint64_t> n,
                                   const std::optional<std::string>& call_id, const tool_executor::ToolState& state,
                                   const CancellationToken& token) {
  const std::uint64_t wanted = n.value_or(5);
  const std::string site = web::address_of(web::kVideoSite);
  const std::string page_url = site + "/results?search_query=" + web::percent_encode(query);

  auto download = std::make_shared<Download>();
  const CancellationToken task_token = token.child();
  TaskHandle task = Runtime::global().spawn(
      [download, page_url](const CancellationToken& task_token) {
        try {
          // curl gives up after 10 seconds, before the caller's 15 are over, so a slow site
          // normally ends here and not in the timeout.
          auto run = run_curl({"curl", "-sL", page_url, "-H", fmt::format("User-Agent: {}", kBrowserAgent),
                               "--max-time", "10", "--compressed"},
                              task_token);
          std::lock_guard lock(download->mutex);
          if (run)
            download->page = utf8_lossy(run->out);
          else
            download->failure = run.error().message;
        } catch (const Cancelled&) {
          // Passed on rather than recorded as a fault, so the record stays empty and the caller
          // reports a cancellation.
          throw;
        } catch (const std::exception& fault) {
          std::lock_guard lock(download->mutex);
          download->fault = fault.what();
        }
      },
      SpawnOptions{.token = task_token, .chat_id = std::nullopt, .name = "video-search"});
  if (call_id)
    state.calls->replace(*call_id, task_token);
  const bool finished = task.wait_for(15s);
  // Taken back whether or not the download finished, and before the check and the failures below
  // can leave the function.
  if (call_id)
    state.calls->remove(*call_id, task_token);
  token.check();

  std::string page;
  {
    // Needed even after the wait, since a task that timed out may still be writing its result.
    std::lock_guard lock(download->mutex);
    if (!finished)
      return fail("YouTube search timed out after 15 seconds");
    if (download->failure)
      return fail("Curl failed: {}", *download->failure);
    if (download->fault)
      return fail("Task failed: {}", *download->fault);
    if (!download->page)
      return fail("Tool execution cancelled");
    page = std::move(*download->page);
  }

  static const RE2 kVideoIdField(R"re("videoId":"([a-zA-Z0-9_-]{11})")re");
  static const RE2 kWatchLink(R"re(/watch\?v=([a-zA-Z0-9_-]{11}))re");
  for (const RE2* pattern : {&kVideoIdField, &kWatchLink}) {
    if (!pattern->ok())
      return fail("Regex error: {}", pattern->error());
  }
  // The link pattern is only a fallback, used when the page yields no id in the first form.
  std::vector<std::string> ids = collect_ids(page, kVideoIdField, wanted);
  if (ids.empty())
    ids = collect_ids(page, kWatchLink, wanted);
  if (ids.empty())
    return fail("No video results found on YouTube");

  std::vector<YoutubeOEmbed> videos;
  for (const std::string& id : ids) {
    const std::string watch = fmt::format("{}/watch?v={}", site, id);
    const std::string oembed = fmt::format("{}/oembed?url={}&format=json", site, watch);
    YoutubeOEmbed video;
    // These runs go one after another on the caller's own token, each for up to 5 seconds, so the
    // total time grows with the number of ids.
    auto run = run_curl({"curl", "-s", oembed, "--max-time", "5"}, token);
    bool described = false;
    if (run && run->status == 0) {
      if (auto read = json::read_text<YoutubeOEmbed>(utf8_lossy(run->out))) {
        video = std::move(*read);
        described = true;
      }
    }
    if (!described)
      video.title = "YouTube Video";
    // Set after the reply has been moved in, as that replaces the whole record and would wipe out
    // values set earlier.
    video.video_id = id;
    video.url = watch;
    videos.push_back(std::move(video));
  }
  return json::write_compact(videos);
}

} // namespace morvane::commands::youtube
