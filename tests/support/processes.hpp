#pragma once

#include <chrono>
#include <string>

namespace morvane::test_support {

// The processes of this machine whose command line holds `marker` (zombies have none, so they do not count).
int processes_with(const std::string& marker);

// Whether every such process is gone within `limit`: a killed process takes a moment to disappear.
bool processes_gone(const std::string& marker, std::chrono::milliseconds limit = std::chrono::seconds(20));

// The children of process `parent` named `name` (the program's name as /proc gives it), zombies included: a child
// that has ended stays one until its parent reaps it.
int children_named(int parent, const std::string& name);

// The peak resident memory of process `pid` in KiB (VmHWM of /proc), or -1 when it cannot be read.
long peak_resident_kib(int pid);

} // namespace morvane::test_support
