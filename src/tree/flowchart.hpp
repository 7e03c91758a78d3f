#pragma once

// The flowchart panel's read side: a chat's whole message tree (deleted and summary rows included) laid out as a
// grid. Each message has a row (its place in time order) and a lane; the active path is the spine in lane 0, and
// every branch off it (or off another branch) is a route in lane 1 or higher, placed first-fit so that routes whose
// row spans do not overlap share a lane. `get_message_tree_flowchart` answers one page of nodes with the routes of
// the whole chat; `get_flowchart_layout` only the grid places, for redrawing without reloading texts. Both read
// only, keep nothing between calls and send nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "storage/sqlite.hpp"
#include "json/record.hpp"

namespace morvane::shell {
class AppHandle;
}

namespace morvane::commands::flowchart {

using ::morvane::database::Connection;

// The most parent steps the spine walk takes above the leaf.
inline constexpr int kMaxPathSteps = 100'000;

struct FlowchartRoute {
  std::int64_t lane = 0;
  std::string root_node_id;
  // The message the route branches from; null when its first message has no parent or one later in row order.
  std::optional<std::string> parent_node_id;
  std::int64_t parent_row = -1;
  std::int64_t start_row = 0;
  std::int64_t end_row = 0;
  std::int64_t msg_count = 0;
  // The first message's flag only.
  bool is_deleted = false;
  std::string snippet;

  static constexpr std::string_view json_name = "FlowchartRoute";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("lane", &FlowchartRoute::lane),
                      field("rootNodeId", &FlowchartRoute::root_node_id),
                      field("parentNodeId", &FlowchartRoute::parent_node_id),
                      field("parentRow", &FlowchartRoute::parent_row),
                      field("startRow", &FlowchartRoute::start_row),
                      field("endRow", &FlowchartRoute::end_row),
                      field("msgCount", &FlowchartRoute::msg_count),
                      field("isDeleted", &FlowchartRoute::is_deleted),
                      field("snippet", &FlowchartRoute::snippet)};
  }
  friend bool operator==(const FlowchartRoute&, const FlowchartRoute&) = default;
};

struct FlowchartNode {
  std::string id;
  std::string role;
  std::optional<std::string> parent_id;
  bool is_deleted = false;
  bool is_summary = false;
  std::optional<std::int64_t> step;
  std::string text_snippet;
  std::int64_t timestamp = 0;
  std::optional<std::string> status;
  bool is_summarization_card = false;
  std::optional<std::uint64_t> cumulative_evicted_turn_count;
  std::optional<std::string> trigger_reason;
  bool checkpoint_parent_in_path = false;
  // -1 and 0 for an id the layout has not seen (a row written between the layout and the page).
  std::int64_t row = -1;
  std::int64_t lane = 0;
  bool is_spine = false;

  static constexpr std::string_view json_name = "FlowchartNode";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("id", &FlowchartNode::id),
                      field("role", &FlowchartNode::role),
                      field("parentId", &FlowchartNode::parent_id),
                      field("isDeleted", &FlowchartNode::is_deleted),
                      field("isSummary", &FlowchartNode::is_summary),
                      field("step", &FlowchartNode::step),
                      field("textSnippet", &FlowchartNode::text_snippet),
                      field("timestamp", &FlowchartNode::timestamp),
                      field("status", &FlowchartNode::status),
                      field("isSummarizationCard", &FlowchartNode::is_summarization_card),
                      field("cumulativeEvictedTurnCount", &FlowchartNode::cumulative_evicted_turn_count),
                      field("triggerReason", &FlowchartNode::trigger_reason),
                      field("checkpointParentInPath", &FlowchartNode::checkpoint_parent_in_path),
                      field("row", &FlowchartNode::row),
                      field("lane", &FlowchartNode::lane),
                      field("isSpine", &FlowchartNode::is_spine)};
  }
  friend bool operator==(const FlowchartNode&, const FlowchartNode&) = default;
};

struct FlowchartData {
  std::string chat_id;
  std::vector<FlowchartNode> nodes;
  std::vector<std::string> active_path_ids;
  std::optional<std::string> current_leaf_id;
  std::uint64_t total = 0;
  std::vector<FlowchartRoute> routes;
  std::int64_t max_lane = 0;
  std::int64_t total_rows = 0;

  static constexpr std::string_view json_name = "FlowchartData";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("chatId", &FlowchartData::chat_id),
                      field("nodes", &FlowchartData::nodes),
                      field("activePathIds", &FlowchartData::active_path_ids),
                      field("currentLeafId", &FlowchartData::current_leaf_id),
                      field("total", &FlowchartData::total).usize(),
                      field("routes", &FlowchartData::routes),
                      field("maxLane", &FlowchartData::max_lane),
                      field("totalRows", &FlowchartData::total_rows)};
  }
  friend bool operator==(const FlowchartData&, const FlowchartData&) = default;
};

struct NodeLayoutEntry {
  std::string id;
  std::int64_t row = 0;
  std::int64_t lane = 0;
  bool is_spine = false;
  // The message has a parent on the spine (summary row or not).
  bool checkpoint_parent_in_path = false;

  static constexpr std::string_view json_name = "NodeLayoutEntry";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("id", &NodeLayoutEntry::id), field("row", &NodeLayoutEntry::row),
                      field("lane", &NodeLayoutEntry::lane), field("isSpine", &NodeLayoutEntry::is_spine),
                      field("checkpointParentInPath", &NodeLayoutEntry::checkpoint_parent_in_path)};
  }
  friend bool operator==(const NodeLayoutEntry&, const NodeLayoutEntry&) = default;
};

struct FlowchartLayoutData {
  std::string chat_id;
  std::vector<NodeLayoutEntry> entries;
  std::vector<std::string> active_path_ids;
  std::optional<std::string> current_leaf_id;
  std::vector<FlowchartRoute> routes;
  std::int64_t max_lane = 0;
  std::int64_t total_rows = 0;

  static constexpr std::string_view json_name = "FlowchartLayoutData";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("chatId", &FlowchartLayoutData::chat_id),
                      field("entries", &FlowchartLayoutData::entries),
                      field("activePathIds", &FlowchartLayoutData::active_path_ids),
                      field("currentLeafId", &FlowchartLayoutData::current_leaf_id),
                      field("routes", &FlowchartLayoutData::routes),
                      field("maxLane", &FlowchartLayoutData::max_lane),
                      field("totalRows", &FlowchartLayoutData::total_rows)};
  }
  friend bool operator==(const FlowchartLayoutData&, const FlowchartLayoutData&) = default;
};

// One message as the layout sees it.
struct NodeMeta {
  std::string id;
  std::optional<std::string> parent_id;
  bool is_deleted = false;
};

struct FlowchartLayout {
  std::vector<FlowchartRoute> routes;
  std::unordered_map<std::string, std::int64_t> rows;
  std::unordered_map<std::string, std::int64_t> lanes;
  std::int64_t max_lane = 0;
  std::int64_t total_rows = 0;
};

// Per lane, the closed row intervals routes have claimed in it; lane 0 (the spine) keeps an empty list.
using LaneIntervals = std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>>;
// Per lane, the route that last took it and the position of that route's interval in the lane's list.
using LaneOwners = std::vector<std::optional<std::pair<std::size_t, std::size_t>>>;

// `text` whole up to 80 bytes, else cut before byte 80 on a character boundary and followed by "..."; empty for
// no text. `turn_ends` ("len,len,…", bytes) says where an agent answer's turns' texts meet: a space goes between two
// that would otherwise run together.
std::string make_snippet(const std::optional<std::string>& text, std::string_view turn_ends = {});

// The chat's currentLeafId; none for a chat without a row, a NULL leaf and any failure.
std::optional<std::string> get_current_leaf(Connection& connection, std::string_view chat_id);

// The spine's ids, from `leaf` (the chat's current leaf when none is given) upward, at most kMaxPathSteps parent
// steps, every row counting whatever its flags. Never fails: a failure ends the walk with what it has.
std::unordered_set<std::string> get_active_path_ids(Connection& connection, std::string_view chat_id,
                                                    const std::optional<std::string>& leaf);

// Every message of the chat, deleted ones included, by timestamp then id. Any unreadable row fails the whole read.
Result<std::vector<NodeMeta>> load_metas(Connection& connection, std::string_view chat_id);

// First fit: the lowest lane from 1 whose intervals are all disjoint from [start, end] (touching in one row
// conflicts), else a new lane. The interval is recorded there, owned by route `route_index`.
std::int64_t assign_lane(LaneIntervals& intervals, LaneOwners& owners, std::int64_t start, std::int64_t end,
                         std::size_t route_index);

// The rows, lanes and routes of `metas` (in row order) around the spine `active`.
FlowchartLayout compute_layout(const std::vector<NodeMeta>& metas, const std::unordered_set<std::string>& active);

// Each route's snippet from its first message (the content of a summary row, the text of any other); empty when
// it cannot be read.
void fill_route_snippets(Connection& connection, std::string_view chat_id, std::vector<FlowchartRoute>& routes);

namespace direct {
// `offset` and `limit` go to the database unchanged: absent means 0 and no limit, a negative limit means no
// limit and a negative offset counts as 0.
Result<FlowchartData> get_message_tree_flowchart(Connection& connection, std::string_view chat_id,
                                                 std::optional<std::int64_t> offset, std::optional<std::int64_t> limit);
Result<FlowchartLayoutData> get_flowchart_layout(Connection& connection, std::string_view chat_id);
} // namespace direct

Result<FlowchartData> get_message_tree_flowchart(const shell::AppHandle& app, std::string chat_id,
                                                 std::optional<std::int64_t> offset, std::optional<std::int64_t> limit);
Result<FlowchartLayoutData> get_flowchart_layout(const shell::AppHandle& app, std::string chat_id);

} // namespace morvane::commands::flowchart
