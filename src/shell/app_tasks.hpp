#pragma once

// The application's own tasks: its monitors, its start-up work and its command calls, on the shared runtime. Each
// runs under a token that the exit cancels (`options.token`, when given, must descend from a task's own), and
// `App::run` waits for them, a few seconds at most, before it returns: none goes on while the process ends. Without
// an application (a default handle) they are plain runtime tasks.

#include "core/runtime.hpp"
#include "shell/app_handle.hpp"

namespace morvane::shell {

TaskHandle spawn_task(const AppHandle& app, TaskBody body, SpawnOptions options = {});
TaskHandle spawn_dedicated_task(const AppHandle& app, TaskBody body, SpawnOptions options = {});

} // namespace morvane::shell
