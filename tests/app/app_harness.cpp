/*
 * Runs the application inside a test process and records what it does. The fixture points the
 * environment at temporary folders before a test builds anything. The harness then builds the
 * application on a headless shell and runs its loop on a second thread, where callbacks append
 * steps, run events and deliveries to lists under one mutex. Tests read copies of those lists,
 * send calls whose answers arrive through futures, and end the loop by joining it or by destroying
 * the harness.
 */
#include "app_harness.hpp"

#include <cstdlib>
#include <fstream>
#include <random>

#include "app/handlers.hpp"

namespace morvane::app::testing {

namespace {

std::filesystem::path make_temp_folder() {
  auto base = std::filesystem::temp_directory_path();
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("morvane-app-test-" + std::to_string(random()));
    std::error_code error;
    // False without an error means the name is already taken, so a folder is accepted only if this
    // call created it; a name clash or an error leads to another random name.
    if (std::filesystem::create_directory(candidate, error))
      return candidate;
  }
  throw std::runtime_error("cannot make a temporary folder");
}

// The process-wide part of the environment, kept for the whole run.
const TempFolder& process_home() {
  // Set up on the first call only, and never deleted, so HOME names an existing folder even while
  // static objects are destroyed at exit.
  static TempFolder* home = [] {
    auto* folder = new TempFolder();
    setenv("HOME", folder->path().c_str(), 1);
    setenv("XDG_STATE_HOME", (folder->path() / "state").c_str(), 1);
    // Nothing here may probe a public address.
    setenv("MORVANE_CONNECTIVITY_TARGETS", "127.0.0.1:9", 1);
    return folder;
  }();
  return *home;
}

} // namespace

TempFolder::TempFolder() : path_(make_temp_folder()) {}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

void AppTest::SetUp() {
  (void)process_home();
  data_home_.emplace();
  setenv("XDG_DATA_HOME", data_home_->path().c_str(), 1);
}

std::filesystem::path AppTest::data_folder() const {
  return data_home_->path() / "com.calderwyn.morvane";
}

AppHarness::AppHarness(Options options)
    : shell(std::make_shared<shell::headless::HeadlessShell>()), options_(std::move(options)) {
  // Copied before on_step is replaced; the wrapper would otherwise have no caller's callback to
  // pass the step on to.
  auto user_step = options_.on_step;
  options_.on_step = [this, user_step](std::string_view step) {
    {
      std::lock_guard lock(mutex_);
      steps_.emplace_back(step);
    }
    // Called after the lock is released, so the callback may itself call steps().
    if (user_step)
      user_step(step);
  };
  options_.console = stderr;
}

AppHarness::~AppHarness() {
  if (loop_.joinable()) {
    // The loop's thread uses members of this object, so it must end before they are destroyed.
    // After join() the thread is no longer joinable and this is skipped.
    app_->handle().exit(0);
    loop_.join();
  }
}

void AppHarness::start() {
  auto setup_failed = std::make_shared<bool>(false);
  shell::Builder builder = make_builder(options_, setup_failed);
  builder.restart_by_exec(false);
  builder.on_run_event([this](const shell::AppHandle& app, const shell::RunEvent& event) {
    {
      std::lock_guard lock(mutex_);
      runs_.push_back(event.kind);
    }
    // Runs before the promise is set, so start() returns only once the application has handled
    // ready.
    on_run_event(app, event);
    if (event.kind == shell::RunEventKind::ready)
      started_.set_value();
  });
  app_.emplace(builder.build(shell));
  shell->set_delivery_sink([this](const std::string& window, const shell::Delivery& delivery) {
    std::lock_guard lock(mutex_);
    deliveries_.push_back(shell::headless::RecordedDelivery{window, delivery.kind, delivery.event, delivery.channel,
                                                            delivery.payload ? *delivery.payload : ""});
  });
  auto started = started_.get_future();
  loop_ = std::thread([this] {
    result_ = app_->run();
    if (!result_->has_value()) {
      // If the loop fails after ready, the promise is already set and a second set_value throws;
      // that exception is expected here.
      try {
        started_.set_value();
      } catch (const std::future_error&) {
      }
    }
  });
  ASSERT_EQ(started.wait_for(kWait), std::future_status::ready) << "the application never started";
}

std::future<shell::Answer> AppHarness::call(const std::string& name, const nlohmann::json& args,
                                            const std::string& window) {
  auto promise = std::make_shared<std::promise<shell::Answer>>();
  // Shared with the callback, which can run after call() has returned. Only the first answer sets
  // the promise; a second one fails the test instead of throwing.
  auto answers = std::make_shared<std::atomic<int>>(0);
  auto made = shell->call(window, name, args, [promise, answers](shell::Answer answer) {
    if (answers->fetch_add(1) == 0)
      promise->set_value(std::move(answer));
    else
      ADD_FAILURE() << "a call was answered twice";
  });
  EXPECT_TRUE(made) << (made ? "" : made.error().message);
  return promise->get_future();
}

nlohmann::json to_json(const shell::Answer& answer) {
  return nlohmann::json{{answer.ok ? "ok" : "err", answer.value()}};
}

nlohmann::json AppHarness::answer(const std::string& name, const nlohmann::json& args, const std::string& window) {
  auto future = call(name, args, window);
  if (future.wait_for(kWait) != std::future_status::ready)
    return {{"err", "no answer in time"}};
  return to_json(future.get());
}

Result<int> AppHarness::join() {
  // Joining first makes the result written by the loop's thread readable without the mutex. Call
  // this once, after start().
  loop_.join();
  return *result_;
}

std::vector<shell::RunEventKind> AppHarness::run_events() {
  std::lock_guard lock(mutex_);
  return runs_;
}

std::vector<std::string> AppHarness::steps() {
  std::lock_guard lock(mutex_);
  return steps_;
}

std::vector<nlohmann::json> AppHarness::events(const std::string& event, const std::string& window) {
  std::vector<nlohmann::json> found;
  std::lock_guard lock(mutex_);
  for (const auto& delivery : deliveries_) {
    if (delivery.kind == shell::Delivery::Kind::event && delivery.event == event && delivery.window == window)
      found.push_back(nlohmann::json::parse(delivery.payload));
  }
  return found;
}

void write_text(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

} // namespace morvane::app::testing
