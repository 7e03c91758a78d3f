// The flowchart's grid (lanes, routes, first-fit reuse) over hand-made trees, and its pages read from a real
// database: snippets, flags, paging, and rows the page must step over without stalling.

#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "support/captured_log.hpp"
#include "tree/flowchart.hpp"
#include "tree_test_support.hpp"
#include "json/write.hpp"

namespace {

namespace flowchart = morvane::commands::flowchart;
using flowchart::NodeMeta;
using morvane::test_support::CapturedLog;
using morvane::tree_test::TempDatabase;

// --- layout ----------------------------------------------------------------------------------------------------

// "id:parent" or "id" for a root, "!" before the id for a deleted message, in row order.
std::vector<NodeMeta> metas_of(std::initializer_list<const char*> specs) {
  std::vector<NodeMeta> metas;
  for (std::string spec : specs) {
    NodeMeta meta;
    if (spec.starts_with("!")) {
      meta.is_deleted = true;
      spec.erase(0, 1);
    }
    if (auto colon = spec.find(':'); colon != std::string::npos) {
      meta.parent_id = spec.substr(colon + 1);
      spec.resize(colon);
    }
    meta.id = spec;
    metas.push_back(std::move(meta));
  }
  return metas;
}

// "id@lane" per message in row order, then one "lane:root<parent@parentRow rows start-end xcount" per route.
std::string describe(const std::vector<NodeMeta>& metas, const flowchart::FlowchartLayout& layout) {
  std::ostringstream out;
  for (const auto& meta : metas)
    out << meta.id << "@" << layout.lanes.at(meta.id) << " ";
  out << "|";
  for (const auto& route : layout.routes)
    out << " " << route.lane << ":" << route.root_node_id << "<" << route.parent_node_id.value_or("-") << "@"
        << route.parent_row << " " << route.start_row << "-" << route.end_row << " x" << route.msg_count
        << (route.is_deleted ? " deleted" : "");
  out << " | max " << layout.max_lane << " rows " << layout.total_rows;
  return out.str();
}

struct LayoutCase {
  const char* name;
  std::vector<NodeMeta> metas;
  std::unordered_set<std::string> spine;
  std::string expected;
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
  *os << c.name;
}

class Layout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, PlacesEveryMessageAndRoute) {
  const auto& c = GetParam();
  EXPECT_EQ(describe(c.metas, flowchart::compute_layout(c.metas, c.spine)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Layout,
    ::testing::Values(
        // Two routes whose spans [0, 1] and [3, 4] do not meet share lane 1.
        LayoutCase{"lane_reuse",
                   metas_of({"U1", "A1:U1", "A2:U1", "U2:A2", "A3:U2", "A4:U2"}),
                   {"A4", "U2", "A2", "U1"},
                   "U1@0 A1@1 A2@0 U2@0 A3@1 A4@0 | 1:A1<U1@0 1-1 x1 1:A3<U2@3 4-4 x1 | max 1 rows 6"},
        // A route's span runs from its parent's row: [2, 4] meets the continued [0, 3] and needs lane 2.
        LayoutCase{"overlapping_spans",
                   metas_of({"U1", "A1:U1", "U2:U1", "C:A1", "B1:U2", "A2:U2"}),
                   {"A2", "U2", "U1"},
                   "U1@0 A1@1 U2@0 C@1 B1@2 A2@0 | 1:A1<U1@0 1-3 x2 2:B1<U2@2 4-4 x1 | max 2 rows 6"},
        // An older answer's line continues its route; a second child of an off-spine message forks.
        LayoutCase{"retried_answer_line_and_fork",
                   metas_of({"U1", "!A1:U1", "U2:A1", "A2:U2", "X:A1", "A1b:U1"}),
                   {"A1b", "U1"},
                   "U1@0 A1@1 U2@1 A2@1 X@2 A1b@0 | 1:A1<U1@0 1-3 x3 deleted 2:X<A1@1 4-4 x1 | max 2 rows 6"},
        // A lane taken by a later route: continuing the earlier route's line grows the lane's owner.
        LayoutCase{"continuation_in_a_reused_lane",
                   metas_of({"U1", "A1:U1", "U2:U1", "B1:U2", "A2:U2", "C1:A1"}),
                   {"A2", "U2", "U1"},
                   "U1@0 A1@1 U2@0 B1@1 A2@0 C1@1 | 1:A1<U1@0 1-1 x1 1:B1<U2@2 3-5 x2 | max 1 rows 6"},
        // Without a spine the first root takes lane 0; later roots and children of lane-0 messages are routes,
        // and so is a message whose parent comes later.
        LayoutCase{"no_leaf",
                   metas_of({"R1", "C1:R1", "R2", "E:L", "L"}),
                   {},
                   "R1@0 C1@1 R2@1 E@1 L@1 | 1:C1<R1@0 1-1 x1 1:R2<-@-1 2-2 x1 1:E<-@-1 3-3 x1 "
                   "1:L<-@-1 4-4 x1 | max 1 rows 5"},
        // A root older than the spine's own root still takes lane 0; a newer one starts a route.
        LayoutCase{"second_roots",
                   metas_of({"Old", "U1", "A1:U1", "New"}),
                   {"A1", "U1"},
                   "Old@0 U1@0 A1@0 New@1 | 1:New<-@-1 3-3 x1 | max 1 rows 4"}));

TEST(Layout, AssignLaneIsFirstFitAndSpansTouchingInOneRowConflict) {
  // Lane 1 holds [0, 1] and [3, 4] after the example; [1, 4] touches [0, 1] in row 1 and needs lane 2, while
  // [2, 2] fits between them.
  flowchart::LaneIntervals intervals = {{}, {{0, 1}, {3, 4}}};
  flowchart::LaneOwners owners = {std::nullopt, std::pair<std::size_t, std::size_t>{1, 1}};
  EXPECT_EQ(flowchart::assign_lane(intervals, owners, 1, 4, 2), 2);
  EXPECT_EQ(flowchart::assign_lane(intervals, owners, 2, 2, 3), 1);
  EXPECT_EQ(intervals[1].back(), (std::pair<std::int64_t, std::int64_t>{2, 2}));
  EXPECT_EQ(owners[1], (std::pair<std::size_t, std::size_t>{3, 2}));
}

// --- pages -----------------------------------------------------------------------------------------------------

void insert(TempDatabase& db, const std::string& id, const char* role, const std::optional<std::string>& parent,
            std::int64_t timestamp, const std::string& data = "{}", const std::optional<std::string>& text = "",
            int is_summary = 0, const std::optional<std::string>& content = std::nullopt, int is_deleted = 0) {
  auto done = db.connection().execute(
      "INSERT INTO messages (id, chat_id, role, parentId, timestamp, is_deleted, is_summary, data, text, content, "
      "step, status) VALUES (?, 'c', ?, ?, ?, ?, ?, ?, ?, ?, NULL, 'complete')",
      id, role, parent, timestamp, is_deleted, is_summary, data, text, content);
  ASSERT_TRUE(done) << done.error().message;
}

flowchart::FlowchartData page(TempDatabase& db, std::optional<std::int64_t> offset, std::optional<std::int64_t> limit) {
  auto answered = flowchart::direct::get_message_tree_flowchart(db.connection(), "c", offset, limit);
  EXPECT_TRUE(answered) << answered.error().message;
  return answered ? *answered : flowchart::FlowchartData{};
}

// The example chat with a checkpoint under U2 and a retried answer A3 whose text is long.
void seed_example(TempDatabase& db) {
  db.insert_chat("c", "A4");
  insert(db, "U1", "user", std::nullopt, 1, "{}", "hello");
  insert(db, "A1", "assistant", "U1", 2, "{}", std::string(79, 'a') + "\xC3\xA9" + "rest");
  insert(db, "A2", "assistant", "U1", 3, "{}", "kept");
  insert(db, "U2", "user", "A2", 4, "{}", std::nullopt);
  insert(db, "A3", "assistant", "U2", 5, R"({"summarizationEvent": false})", "old answer");
  insert(db, "A4", "assistant", "U2", 6, R"({"x": "SUMMARIZATIONdata"})", "new answer");
  insert(db, "S", "system", "U2", 7, R"({"cumulative_evicted_turn_count": 4, "trigger_reason": "auto"})", "ignored", 1,
         "the summary");
  insert(db, "N", "user", "S", 8, R"({"summarizationEvent": null})", "under the summary");
}

TEST(FlowchartPage, NodesCarryTheirSnippetsFlagsAndGridPlaces) {
  TempDatabase db;
  seed_example(db);
  auto data = page(db, std::nullopt, std::nullopt);
  EXPECT_EQ(morvane::json::write_compact(data.routes),
            R"([{"lane":1,"rootNodeId":"A1","parentNodeId":"U1","parentRow":0,"startRow":1,"endRow":1,"msgCount":1,)"
            R"("isDeleted":false,"snippet":")" +
                std::string(79, 'a') + "\xC3\xA9" +
                R"(..."},)"
                R"({"lane":1,"rootNodeId":"A3","parentNodeId":"U2","parentRow":3,"startRow":4,"endRow":4,"msgCount":1,)"
                R"("isDeleted":false,"snippet":"old answer"},)"
                R"({"lane":2,"rootNodeId":"S","parentNodeId":"U2","parentRow":3,"startRow":6,"endRow":7,"msgCount":2,)"
                R"("isDeleted":false,"snippet":"the summary"}])");
  EXPECT_EQ(data.max_lane, 2);
  EXPECT_EQ(data.total_rows, 8);
  EXPECT_EQ(data.total, 8u);
  EXPECT_EQ(data.current_leaf_id, "A4");
  EXPECT_EQ(data.active_path_ids, (std::vector<std::string>{"A2", "A4", "U1", "U2"}));
  ASSERT_EQ(data.nodes.size(), 8u);
  EXPECT_EQ(morvane::json::write_compact(data.nodes[6]),
            R"({"id":"S","role":"system","parentId":"U2","isDeleted":false,"isSummary":true,"step":null,)"
            R"("textSnippet":"the summary","timestamp":7,"status":"complete","isSummarizationCard":false,)"
            R"("cumulativeEvictedTurnCount":4,"triggerReason":"auto","checkpointParentInPath":true,"row":6,)"
            R"("lane":2,"isSpine":false})");
  std::vector<bool> cards;
  for (const auto& node : data.nodes)
    cards.push_back(node.is_summarization_card);
  // A3: "summarizationEvent": false counts; A4: the text in any letter case; N: a JSON null does not.
  EXPECT_EQ(cards, (std::vector<bool>{false, false, false, false, true, true, false, false}));
  EXPECT_EQ(data.nodes[3].text_snippet, "");
  EXPECT_FALSE(data.nodes[7].checkpoint_parent_in_path); // N is no summary row, whatever its parent

  auto layout = flowchart::direct::get_flowchart_layout(db.connection(), "c");
  ASSERT_TRUE(layout) << layout.error().message;
  EXPECT_EQ(layout->routes, data.routes);
  ASSERT_EQ(layout->entries.size(), 8u);
  std::string entries;
  for (const auto& entry : layout->entries)
    entries += entry.id + "@" + std::to_string(entry.row) + "/" + std::to_string(entry.lane) +
               (entry.is_spine ? "s" : "") + (entry.checkpoint_parent_in_path ? "p" : "") + " ";
  EXPECT_EQ(entries, "U1@0/0s A1@1/1p A2@2/0sp U2@3/0sp A3@4/1p A4@5/0sp S@6/2p N@7/2 ");
}

// An agent answer keeps its turns' texts run together, with where each turn's text ends: the snippets of its node
// and of its branch read them apart, a space only where none was.
TEST(FlowchartPage, SnippetsKeepAnAgentAnswersTurnsApart) {
  TempDatabase db;
  db.insert_chat("c", "A2");
  insert(db, "U1", "user", std::nullopt, 1, "{}", "go");
  insert(db, "A1", "assistant", "U1", 2, "{}", "Let me look.I looked.\nNow done." + std::string(80, 'x'));
  insert(db, "A2", "assistant", "U1", 3, "{}", "Checking.I am.");
  for (const char* row : {"('A1', 1, 12)", "('A1', 2, 21)", "('A1', 3, 200)", "('A2', 1, 9)", "('A2', 2, 9)"}) {
    auto done = db.connection().execute(
        std::string("INSERT INTO message_text_boundaries (message_id, turn, len) VALUES ") + row);
    ASSERT_TRUE(done) << done.error().message;
  }
  auto data = page(db, std::nullopt, std::nullopt);
  ASSERT_EQ(data.nodes.size(), 3u);
  const std::string first = "Let me look. I looked.\nNow done." + std::string(80 - 32, 'x') + "...";
  EXPECT_EQ(data.nodes[1].text_snippet, first);
  EXPECT_EQ(data.nodes[2].text_snippet, "Checking. I am.");
  ASSERT_EQ(data.routes.size(), 1u);
  EXPECT_EQ(data.routes[0].snippet, first);
}

TEST(FlowchartPage, PagesWalkEveryRowInOrder) {
  TempDatabase db;
  db.insert_chat("c", "m599");
  for (int i = 0; i < 600; ++i)
    insert(db, "m" + std::to_string(i), "user",
           i ? std::optional<std::string>("m" + std::to_string(i - 1)) : std::nullopt, i);
  std::vector<std::size_t> sizes;
  std::int64_t expected_row = 0;
  for (std::int64_t offset = 0; offset < 600;) {
    auto data = page(db, offset, 250);
    ASSERT_FALSE(data.nodes.empty());
    sizes.push_back(data.nodes.size());
    for (const auto& node : data.nodes) {
      EXPECT_EQ(node.row, expected_row++);
      EXPECT_TRUE(node.is_spine);
    }
    offset += static_cast<std::int64_t>(data.nodes.size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{250, 250, 100}));

  struct Bounds {
    std::optional<std::int64_t> offset, limit;
    std::size_t nodes;
  };
  for (auto [offset, limit, nodes] : std::vector<Bounds>{{std::nullopt, 0, 0},
                                                         {600, std::nullopt, 0},
                                                         {-5, 3, 3},
                                                         {590, -1, 10},
                                                         {0, std::numeric_limits<std::int64_t>::max(), 600}}) {
    auto data = page(db, offset, limit);
    EXPECT_EQ(data.nodes.size(), nodes) << offset.value_or(-99) << " " << limit.value_or(-99);
    EXPECT_EQ(data.total, 600u);
    EXPECT_EQ(data.total_rows, 600);
  }
}

TEST(FlowchartPage, ARowWithBrokenJsonDoesNotEndThePage) {
  TempDatabase db;
  db.insert_chat("c", "d");
  insert(db, "a", "user", std::nullopt, 1);
  insert(db, "b", "assistant", "a", 2, "{not json");
  insert(db, "c2", "user", "b", 3, R"({"summarizationEvent": 1})");
  insert(db, "d", "assistant", "c2", 4, R"({"trigger_reason": "after"})");
  CapturedLog::instance().clear();

  // Paging as the interface does, advancing by the nodes received, reaches every row past the broken one.
  std::vector<std::string> seen;
  for (std::int64_t offset = 0, rounds = 0; rounds < 10; ++rounds) {
    auto data = page(db, offset, 2);
    if (data.nodes.empty())
      break;
    for (const auto& node : data.nodes)
      seen.push_back(node.id + (node.is_summarization_card ? "*" : "") + "=" + node.trigger_reason.value_or("-"));
    offset += static_cast<std::int64_t>(data.nodes.size());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a=-", "b=-", "c2*=-", "d=after"}));
  EXPECT_TRUE(CapturedLog::instance().matching("[Flowchart] Error reading row").empty());

  // A count that is not an integer still makes its row unreadable: that row alone is left out, with the warning.
  insert(db, "e", "user", "d", 5, R"({"cumulative_evicted_turn_count": 2.5})");
  insert(db, "f", "assistant", "e", 6);
  auto all = page(db, std::nullopt, std::nullopt);
  std::vector<std::string> ids;
  for (const auto& node : all.nodes)
    ids.push_back(node.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c2", "d", "f"}));
  EXPECT_EQ(CapturedLog::instance().matching("[Flowchart] Error reading row: Invalid column type").size(), 1u);
}

TEST(FlowchartPage, AnEmptyOrUnknownChatAnswersAnEmptyGrid) {
  TempDatabase db;
  db.insert_chat("c");
  for (const char* chat : {"c", "nowhere"}) {
    auto data = flowchart::direct::get_message_tree_flowchart(db.connection(), chat, std::nullopt, std::nullopt);
    ASSERT_TRUE(data) << data.error().message;
    EXPECT_EQ(morvane::json::write_compact(*data),
              std::string(R"({"chatId":")") + chat +
                  R"(","nodes":[],"activePathIds":[],"currentLeafId":null,"total":0,"routes":[],"maxLane":0,)"
                  R"("totalRows":0})");
  }
}

} // namespace
