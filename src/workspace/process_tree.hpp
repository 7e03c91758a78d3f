#pragma once

// Everything a local command started, found and ended as one tree. A process can leave its process group and its
// session (setsid, daemonising tools, servers that detach), so the group alone does not hold it. This process is a
// child subreaper: an orphan among its descendants comes back to it instead of to init, so whatever a command
// started stays below this process. Each command carries a mark in its environment, which its descendants
// inherit; a descendant that left the command's line of parents is still known by it.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::workspace_executor {

// The environment entry that marks the processes of one command; its value is made by `new_tree_mark`.
inline constexpr std::string_view kTreeMarkName = "MORVANE_PROCESS_TREE";

// A fresh mark, unique to this process and this command.
std::string new_tree_mark();

// Makes this process a child subreaper, once; later calls do nothing.
void become_subreaper();

// One process of a tree: its id and its start time (in clock ticks since boot), which tells it apart from a later
// process given the same id.
struct TreeProcess {
  pid_t pid = 0;
  unsigned long long start = 0;
};

// The living processes of the command whose first process is `leader` and whose mark is `mark`: descendants of
// this process that descend from the leader, lead or share its process group, or carry the mark. The leader itself
// is not among them.
std::vector<TreeProcess> command_tree(pid_t leader, std::string_view mark);

// Sends SIGKILL to every process of the command's tree, and again to any it starts meanwhile, until none lives
// (or a bounded number of rounds has passed); `known` adds processes found earlier, each ended only while its start
// time still matches. Reaps those that became children of this process. The leader is left to its owner.
void kill_command_tree(pid_t leader, std::string_view mark, const std::vector<TreeProcess>& known);

// Sends `signal` to each of `processes` whose start time still matches.
void signal_each(const std::vector<TreeProcess>& processes, int signal);

// Reaps the processes that children started here left running after they ended and that have ended since: children
// of this process (orphans come back to it) that carried a mark when an earlier call saw them alive, or that are in
// the process group of a child started here. An orphan found alive is reaped the moment it ends, by a thread that
// watches it, also while this process starts nothing more. Children for which `owned` holds, and every other child,
// are left to the owners that wait for them.
void reap_command_leftovers(const std::function<bool(pid_t)>& owned);

// Notes the process group of a child started here, for `reap_command_leftovers`.
void note_command_group(pid_t leader);

} // namespace morvane::workspace_executor
