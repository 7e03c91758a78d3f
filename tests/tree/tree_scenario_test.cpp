// One chat driven through every tree command in turn; after each step the snapshot (active path, leaf, sibling
// map, counts), the metadata and the events the window received are checked.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "tree/commands.hpp"
#include "tree/message_tree.hpp"
#include "tree_events.hpp"
#include "tree_test_support.hpp"
#include "json/write.hpp"

namespace {

namespace tree = morvane::commands::message_tree;
namespace direct = morvane::commands::message_tree::direct;
using json = nlohmann::json;
using morvane::Result;
using morvane::tree_test::EventLog;
using morvane::tree_test::TempDatabase;

constexpr const char* kChat = "chat-1";

// The chat under test, with names for the ids the commands make.
struct World {
  TempDatabase db;
  EventLog events;
  std::map<std::string, std::string> ids;
  std::map<std::string, std::string> names;
  std::optional<json> answered; // the snapshot a command answered with, as a value tree

  // Fills both maps together, so that a label finds its id and an id finds its label. Steps must
  // register ids through here, or the rendered paths would show raw ids.
  void name(const std::string& label, const std::string& id) {
    ids[label] = id;
    names[id] = label;
  }
  // Throws for a label no step has named yet, so a step placed before the one that makes its
  // target stops the test.
  std::string id(const std::string& label) const { return ids.at(label); }
  // An id without a label comes back as it is, so an unexpected message shows up in the rendered
  // text instead of being lost.
  std::string label(const std::string& id) const {
    auto it = names.find(id);
    return it == names.end() ? id : it->second;
  }
};

using Action = std::function<Result<void>(World&)>;

Result<void> done() {
  return {};
}

// Builds a step without running it. The closure copies its arguments and touches the World only
// when the step runs, so the table can name messages that do not exist yet. On success the made
// user message and its answer get their labels.
Action send(std::string user, std::string ai, std::string text) {
  return [=](World& w) -> Result<void> {
    auto sent = direct::send_message(w.db.connection(), w.events.app(),
                                     tree::SendMessageParams{.chat_id = kChat, .text = text});
    if (!sent)
      return tl::unexpected(sent.error());
    w.name(user, sent->user_msg_id);
    w.name(ai, sent->ai_msg_id);
    return done();
  };
}

// Mode "branch" keeps the target as a sibling of the new user message; "overwrite" takes it and
// the answer below it out of the live tree. Overwriting u2e deletes two messages and makes two, so
// live stays at 9 while deleted goes from 0 to 2.
Action edit(std::string target, std::string mode, std::string user, std::string ai) {
  return [=](World& w) -> Result<void> {
    auto edited = direct::edit_message(
        w.db.connection(), w.events.app(),
        tree::EditMessageParams{.chat_id = kChat, .message_id = w.id(target), .text = "edited", .mode = mode});
    if (!edited)
      return tl::unexpected(edited.error());
    w.name(user, edited->user_msg_id);
    w.name(ai, edited->ai_msg_id);
    return done();
  };
}

// Adds one answer beside the target: retrying a2 gives the siblings a2 and a2b and raises the live
// count from 4 to 5.
Action retry(std::string target, std::string ai) {
  return [=](World& w) -> Result<void> {
    auto retried = direct::retry_message(w.db.connection(), w.events.app(), kChat, w.id(target), "model-b",
                                         std::nullopt, std::nullopt);
    if (!retried)
      return tl::unexpected(retried.error());
    w.name(ai, retried->ai_msg_id);
    return done();
  };
}

Action switch_to(std::string target, std::string expected_leaf) {
  return [=](World& w) -> Result<void> {
    auto leaf = direct::switch_sibling(w.db.connection(), w.events.app(), kChat, w.id(target));
    if (!leaf)
      return tl::unexpected(leaf.error());
    // The command answers with the leaf it settled on, which need not be the target: switching to
    // u2 ends at a2.
    EXPECT_EQ(w.label(*leaf), expected_leaf);
    return done();
  };
}

// The commands that answer with a snapshot.
using SnapshotCommand = Result<tree::TreeSnapshot> (*)(morvane::database::Connection&, const morvane::shell::AppHandle&,
                                                       std::string_view, std::string_view);

// One builder for the commands that share this signature. copy_label is for a command that makes a
// message: the new message is the leaf of the returned snapshot and is labelled from there.
Action answering(SnapshotCommand command, std::string target, std::string copy_label = "") {
  return [=](World& w) -> Result<void> {
    auto snapshot = command(w.db.connection(), w.events.app(), kChat, w.id(target));
    if (!snapshot)
      return tl::unexpected(snapshot.error());
    w.answered = snapshot->to_value();
    if (!copy_label.empty())
      w.name(copy_label, snapshot->current_leaf_id.value_or(""));
    return done();
  };
}

// A checkpoint row as the agent loop writes it: through the tree helper, which emits nothing.
Action checkpoint(std::string parent, std::string label) {
  // The stored leaf is not touched, so the path stays on a2b and the new row shows only in the
  // counts.
  return [=](World& w) -> Result<void> {
    std::string id = "summary-" + label;
    w.name(label, id);
    return tree::insert_message(w.db.connection(), {.chat_id = kChat,
                                                    .id = id,
                                                    .role = "model",
                                                    .parent_id = w.id(parent),
                                                    .timestamp = morvane::time::unix_millis(),
                                                    .status = "complete",
                                                    .is_summary = true,
                                                    .data = json{{"text", "so far"}}});
  };
}

Action read_only() {
  return [](World& w) -> Result<void> {
    auto snapshot = direct::get_tree_snapshot(w.db.connection(), kChat);
    if (!snapshot)
      return tl::unexpected(snapshot.error());
    w.answered = snapshot->to_value();
    return done();
  };
}

// A row gives the whole state expected after its act, not the change the act made.
struct Step {
  const char* name;
  Action act;
  const char* path;     // labels, root first
  const char* leaf;     // "" for none
  const char* siblings; // per path message: label[siblings]index, then + when it has children, else -
  // Checkpoint rows are included: s1 raises this from 5 to 6 while the path stays the same.
  int live;
  int deleted;
  // Follows the active path: s1 hangs under a2b, so this is 1 while a2b is on the path and 0 when
  // a2 takes its place, although the row is still live.
  int checkpoints;
  const char* event; // "" for none
};

std::string render_path(const World& w, const std::vector<tree::Message>& path) {
  std::string out;
  for (const auto& message : path)
    out += (out.empty() ? "" : " ") + w.label(message.id);
  return out;
}

// Renders, for example, "a2b[a2 a2b]1-": a2b stands at index 1 among a2 and a2b and has no
// children. Without a map the result is empty, as the step that deletes the root expects.
std::string render_siblings(const World& w, const std::vector<tree::Message>& path,
                            const std::optional<tree::SiblingMap>& map) {
  std::string out;
  if (!map)
    return out;
  for (const auto& message : path) {
    auto entry = map->find(message.id);
    if (entry == map->end()) {
      // A path message missing from the map is marked, so the comparison fails with a readable
      // text and not with an exception.
      out += " " + w.label(message.id) + "?";
      continue;
    }
    std::string list;
    for (const auto& sibling : entry->second.siblings)
      list += (list.empty() ? "" : " ") + w.label(sibling);
    out += (out.empty() ? "" : " ") + w.label(message.id) + "[" + list + "]" +
           std::to_string(entry->second.current_index) + (entry->second.has_children ? "+" : "-");
  }
  return out;
}

TEST(TreeScenario, EveryCommandLeavesTheTreeAndTheEventsItShould) {
  World w;
  w.db.insert_chat(kChat);

  // Each row starts from the tree the row before it left, so the order is fixed and a new row
  // changes the counts after it. Before the root is deleted there are 9 live rows, s1 among them,
  // and 2 deleted; eight move over to make 10 and s1 is removed. Restoring u2e brings back u2e and
  // a2e, which leaves 2 live and 8 deleted.
  const std::vector<Step> steps = {
      {"first send", send("u1", "a1", "hello"), "u1 a1", "a1", "u1[u1]0+ a1[a1]0-", 2, 0, 0, "tree-update"},
      {"second send", send("u2", "a2", "more"), "u1 a1 u2 a2", "a2", "u1[u1]0+ a1[a1]0+ u2[u2]0+ a2[a2]0-", 4, 0, 0,
       "tree-update"},
      {"retry the answer", retry("a2", "a2b"), "u1 a1 u2 a2b", "a2b", "u1[u1]0+ a1[a1]0+ u2[u2]0+ a2b[a2 a2b]1-", 5, 0,
       0, "tree-update"},
      {"checkpoint under the leaf", checkpoint("a2b", "s1"), "u1 a1 u2 a2b", "a2b",
       "u1[u1]0+ a1[a1]0+ u2[u2]0+ a2b[a2 a2b]1-", 6, 0, 1, ""},
      {"edit as a branch", edit("u2", "branch", "u2e", "a2e"), "u1 a1 u2e a2e", "a2e",
       "u1[u1]0+ a1[a1]0+ u2e[u2 u2e]1+ a2e[a2e]0-", 8, 0, 0, "tree-update"},
      {"switch to the old user message takes its oldest answer", switch_to("u2", "a2"), "u1 a1 u2 a2", "a2",
       "u1[u1]0+ a1[a1]0+ u2[u2 u2e]0+ a2[a2 a2b]0-", 8, 0, 0, "branch-switched"},
      {"delete the active answer", answering(&direct::delete_message, "a2"), "u1 a1 u2 a2b", "a2b",
       "u1[u1]0+ a1[a1]0+ u2[u2 u2e]0+ a2b[a2b]0-", 7, 1, 1, "tree-update"},
      {"restore it", answering(&direct::restore_message, "a2"), "u1 a1 u2 a2", "a2",
       "u1[u1]0+ a1[a1]0+ u2[u2 u2e]0+ a2[a2 a2b]0-", 8, 0, 0, "tree-update"},
      {"branch from the old user message", answering(&direct::branch_from_message, "u2", "c1"), "u1 a1 c1", "c1",
       "u1[u1]0+ a1[a1]0+ c1[u2 u2e c1]2-", 9, 0, 0, "tree-update"},
      {"overwrite the edited copy", edit("u2e", "overwrite", "u2o", "a2o"), "u1 a1 u2o a2o", "a2o",
       "u1[u1]0+ a1[a1]0+ u2o[u2 c1 u2o]2+ a2o[a2o]0-", 9, 2, 0, "tree-update"},
      {"switch from an answer follows the oldest line", switch_to("a1", "a2"), "u1 a1 u2 a2", "a2",
       "u1[u1]0+ a1[a1]0+ u2[u2 c1 u2o]0+ a2[a2 a2b]0-", 9, 2, 0, "branch-switched"},
      {"reading changes nothing", read_only(), "u1 a1 u2 a2", "a2", "u1[u1]0+ a1[a1]0+ u2[u2 c1 u2o]0+ a2[a2 a2b]0-", 9,
       2, 0, ""},
      // The root takes everything with it; the checkpoint row, left without a live parent, goes for good.
      {"delete the root", answering(&direct::delete_message, "u1"), "", "", "", 0, 10, 0, "tree-update"},
      // Restored under a parent that stays deleted, the line is cut off from the root.
      {"restore a line under a deleted parent", answering(&direct::restore_message, "u2e"), "u2e a2e", "a2e",
       "u2e[u2e]0+ a2e[a2e]0-", 2, 8, 0, "tree-update"},
  };

  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Siblings are ordered by creation time: keep every step in a millisecond of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    // Without this, a step that answers with something else would be compared with the snapshot of
    // an earlier step.
    w.answered.reset();
    auto acted = step.act(w);
    ASSERT_TRUE(acted) << acted.error().message;

    // Read back from the database and not taken from the command's answer, so the checks below see
    // what was stored.
    auto snapshot = direct::get_tree_snapshot(w.db.connection(), kChat);
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    EXPECT_EQ(render_path(w, snapshot->active_path), step.path);
    EXPECT_EQ(snapshot->current_leaf_id ? w.label(*snapshot->current_leaf_id) : "", step.leaf);
    EXPECT_EQ(render_siblings(w, snapshot->active_path, snapshot->sibling_map), step.siblings);
    // With no active path the map is absent, not empty.
    EXPECT_EQ(snapshot->sibling_map.has_value(), !snapshot->active_path.empty());
    EXPECT_EQ(snapshot->messages.size(), static_cast<std::size_t>(step.live));
    EXPECT_EQ(snapshot->deleted_messages.size(), static_cast<std::size_t>(step.deleted));
    EXPECT_EQ(snapshot->checkpoint_count, static_cast<std::uint64_t>(step.checkpoints));
    if (w.answered) {
      EXPECT_EQ(*w.answered, snapshot->to_value()) << "the answer is the snapshot after the change";
    }

    // The metadata agrees with the snapshot.
    auto metadata = direct::get_tree_metadata(w.db.connection(), kChat);
    ASSERT_TRUE(metadata) << metadata.error().message;
    // Collected once for two uses: the metadata check here and the payload of a branch-switched
    // event below.
    std::vector<std::string> path_ids;
    for (const auto& message : snapshot->active_path)
      path_ids.push_back(message.id);
    EXPECT_EQ(metadata->active_path_ids, path_ids);
    EXPECT_EQ(metadata->current_leaf_id, snapshot->current_leaf_id);
    EXPECT_EQ(metadata->sibling_map, snapshot->sibling_map);
    EXPECT_EQ(metadata->checkpoint_count, snapshot->checkpoint_count);

    // Taken after the snapshot and metadata reads, so an event sent by a mere read would be
    // counted too. Taking must also empty the log, since the next step again expects at most one
    // event.
    auto received = w.events.take();
    if (std::string(step.event).empty()) {
      EXPECT_TRUE(received.empty()) << "unexpected event " << received.front().event;
      continue;
    }
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].event, step.event);
    // Parsed before comparing, so the order of keys in the payload does not matter.
    json payload = json::parse(received[0].payload);
    if (std::string(step.event) == "tree-update") {
      EXPECT_EQ(payload, snapshot->to_value());
    } else {
      // Unlike tree-update, which carries the whole snapshot, this event holds only the ids of the
      // path and not the messages. The leaf and the map can be dereferenced because both switch
      // steps end on a path that is not empty.
      json expected = {{"chatId", kChat},
                       {"currentLeafId", *snapshot->current_leaf_id},
                       {"activePathIds", path_ids},
                       {"checkpointCount", snapshot->checkpoint_count},
                       {"siblingMap", json::parse(morvane::json::write_compact(*snapshot->sibling_map))}};
      EXPECT_EQ(payload, expected);
    }
  }

  // The checkpoint row is gone from the table, not only from the live tree.
  EXPECT_EQ(w.db.query_int("SELECT COUNT(*) FROM messages WHERE id = ?", w.id("s1")), 0);
}

} // namespace
