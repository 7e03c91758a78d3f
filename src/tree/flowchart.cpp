/*
 * Turns a chat's stored messages into a grid that can be drawn. Both commands start from the same
 * steps: the current leaf yields the ids of the active path, that set steers a single pass over
 * all messages in time order, and the routes found then get their snippets. The pass places a
 * message by looking up its parent, so a parent must come earlier in that order to be found. The
 * paged command then runs a second query and joins its nodes to the grid by id, so their rows and
 * lanes count over the whole chat, not the page.
 */
#include "tree/flowchart.hpp"

#include <algorithm>
#include <limits>

#include "core/text.hpp"
#include "logging/log.hpp"
#include "tree/command_support.hpp"
#include "tree/read_support.hpp"

namespace morvane::commands::flowchart {

namespace {

constexpr const char* kLogTarget = "app_lib::commands::flowchart";
// Serves both as the limit of the cut and as the point where make_snippet stops looking for turn
// ends.
constexpr std::size_t kSnippetBytes = 80;

// Where an agent answer's turns end in its text (bytes before each turn's tool calls), as "len,len,…" in turn order.
#define TURN_ENDS_SQL                                                                                                  \
  "(SELECT group_concat(len) FROM (SELECT len FROM message_text_boundaries AS b WHERE b.message_id = messages.id "     \
  "ORDER BY turn))"

// One page of nodes in row order. The JSON values are read only from rows whose data is valid JSON: the JSON
// functions raise an error on malformed text, which would fail every page whose scan meets such a row, so that
// paging could never get past it.
constexpr const char* kPageSql =
    "SELECT id, role, parentId, timestamp, is_deleted, is_summary, step, status, "
    "CASE WHEN is_summary = 1 THEN content ELSE text END, "
    "CASE WHEN data LIKE '%summarizationData%' THEN 1 WHEN json_valid(data) IS NOT 1 THEN 0 "
    "WHEN COALESCE(json_type(data, '$.summarizationEvent'), 'null') <> 'null' "
    "OR COALESCE(json_type(data, '$.summarization_event'), 'null') <> 'null' THEN 1 ELSE 0 END, "
    "CASE WHEN json_valid(data) THEN json_extract(data, '$.cumulative_evicted_turn_count') END, "
    "CASE WHEN json_valid(data) THEN json_extract(data, '$.trigger_reason') END, "
    "CASE WHEN is_summary = 1 THEN NULL ELSE " TURN_ENDS_SQL " END "
    "FROM messages WHERE chat_id = ? ORDER BY timestamp ASC, id ASC LIMIT ? OFFSET ?";

// Reads columns by position, so the order here must match the select list of kPageSql. The first
// value that cannot be read fails the node, and the caller skips it. Row, lane and the two path
// flags keep their defaults until the caller fills them from the grid.
Result<FlowchartNode> read_node(const ::morvane::database::Statement& statement) {
  auto id = MORVANE_TRY(statement.get_text(0));
  auto role = MORVANE_TRY(statement.get_text(1));
  auto parent = MORVANE_TRY(statement.get_optional_text(2));
  auto timestamp = MORVANE_TRY(statement.get_int64(3));
  auto deleted = MORVANE_TRY(statement.get_int64(4));
  auto summary = MORVANE_TRY(statement.get_int64(5));
  auto step = MORVANE_TRY(statement.get_optional_int64(6));
  auto status = MORVANE_TRY(statement.get_optional_text(7));
  auto text = MORVANE_TRY(statement.get_optional_text(8));
  // The CASE in the query yields 1 or 0 even for NULL data, since json_valid(NULL) is NULL and so
  // IS NOT 1; a plain integer read is therefore enough.
  auto card = MORVANE_TRY(statement.get_int64(9));
  auto count = MORVANE_TRY(statement.get_optional_int64(10));
  auto reason = MORVANE_TRY(statement.get_optional_text(11));
  auto ends = MORVANE_TRY(statement.get_optional_text(12));

  FlowchartNode node;
  node.id = std::move(id);
  node.role = std::move(role);
  node.parent_id = std::move(parent);
  node.is_deleted = deleted == 1;
  node.is_summary = summary == 1;
  node.step = step;
  // The ends are NULL for a summary row and for a message without boundaries; an empty string then
  // means no turn ends.
  node.text_snippet = make_snippet(text, ends.value_or(""));
  node.timestamp = timestamp;
  node.status = std::move(status);
  node.is_summarization_card = card == 1;
  // The record's count is unsigned: a negative one says nothing about evicted turns.
  if (count && *count >= 0)
    node.cumulative_evicted_turn_count = static_cast<std::uint64_t>(*count);
  node.trigger_reason = std::move(reason);
  return node;
}

// Counts all rows of the chat, whatever the page. It never fails: an error gives 0, so a total of
// 0 can come with a page that has nodes.
std::uint64_t count_messages(Connection& connection, std::string_view chat_id) {
  auto row = connection.first_row("SELECT COUNT(*) FROM messages WHERE chat_id = ?", chat_id);
  if (!row || !row->found)
    return 0;
  auto count = row->statement.get_int64(0);
  return count && *count > 0 ? static_cast<std::uint64_t>(*count) : 0;
}

// The result is in id order, which says nothing about the order along the path.
std::vector<std::string> id_list(const std::unordered_set<std::string>& ids) {
  std::vector<std::string> list(ids.begin(), ids.end());
  // The set has no order; sorting keeps answers stable from call to call.
  std::sort(list.begin(), list.end());
  return list;
}

// What both commands share: the leaf, the spine and the laid-out routes with their snippets.
struct Grid {
  // Only reported to the client; the layout itself works from the `active` set.
  std::optional<std::string> leaf;
  std::unordered_set<std::string> active;
  // In row order: the index of an entry is its message's row.
  std::vector<NodeMeta> metas;
  FlowchartLayout layout;
};

// Each step needs the one before: the path starts at the leaf, the layout needs path and metas,
// and the snippets need the routes. Only load_metas can fail the build; an unreadable leaf, path
// or snippet leaves a poorer grid instead.
Result<Grid> build_grid(Connection& connection, std::string_view chat_id) {
  Grid grid;
  grid.leaf = get_current_leaf(connection, chat_id);
  grid.active = get_active_path_ids(connection, chat_id, grid.leaf);
  auto metas = MORVANE_TRY(load_metas(connection, chat_id));
  grid.metas = std::move(metas);
  grid.layout = compute_layout(grid.metas, grid.active);
  fill_route_snippets(connection, chat_id, grid.layout.routes);
  return grid;
}

} // namespace

// With the text "Let me look.I created it" and ends "12", bytes 0 to 11 are copied, a space is
// added between "." and "I", and the rest follows.
std::string make_snippet(const std::optional<std::string>& text, std::string_view turn_ends) {
  if (!text)
    return {};
  // An agent answer keeps its turns' texts run together: a space where one turn's text ends and the next begins
  // keeps "Let me look." and "I created…" from reading as one word.
  std::string spaced;
  // The start of the part not copied yet. Ends are measured from the start of the whole text, not
  // of their turn: "12,30" puts the second turn at bytes 12 to 29.
  std::size_t from = 0;
  auto is_space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  // The <= lets the piece after the last comma be read, and at = comma + 1 then steps past the
  // size and ends the loop. Once `from` reaches the limit, further spaces would fall behind the
  // cut.
  for (std::size_t at = 0; at <= turn_ends.size() && from < kSnippetBytes;) {
    std::size_t comma = std::min(turn_ends.find(',', at), turn_ends.size());
    auto end = parse_decimal<std::size_t>(turn_ends.substr(at, comma - at));
    at = comma + 1;
    // Skips a piece that is no number, an end that does not advance (a turn that added no text)
    // and an end with no text after it. For a text of 24 bytes, "12,12,24" thus splits only at 12.
    // This also keeps the indexing below inside the text.
    if (!end || *end <= from || *end >= text->size())
      continue;
    spaced.append(*text, from, *end - from);
    from = *end;
    // A space is added only if neither side of the seam has whitespace already, so none is
    // doubled.
    if (!spaced.empty() && !is_space(spaced.back()) && !is_space((*text)[from]))
      spaced += ' ';
  }
  // No end was usable, so the text is cut as it stands, without building a copy.
  if (from == 0)
    return tree_read::cut_snippet(*text, kSnippetBytes);
  spaced.append(*text, from, std::string::npos);
  return tree_read::cut_snippet(spaced, kSnippetBytes);
}

std::optional<std::string> get_current_leaf(Connection& connection, std::string_view chat_id) {
  return tree_read::current_leaf_or_none(connection, chat_id);
}

// The step cap gives the walk an end even if parent ids were to form a loop.
std::unordered_set<std::string> get_active_path_ids(Connection& connection, std::string_view chat_id,
                                                    const std::optional<std::string>& leaf) {
  return tree_read::walk_path_ids(connection, chat_id, leaf, kMaxPathSteps);
}

// The sort must stay the same as in kPageSql: the position in this list becomes the row number,
// and pages are cut from the same order.
Result<std::vector<NodeMeta>> load_metas(Connection& connection, std::string_view chat_id) {
  auto statement = MORVANE_TRY(connection.prepare(
      "SELECT id, parentId, is_deleted FROM messages WHERE chat_id = ? ORDER BY timestamp ASC, id ASC"));
  statement.bind(1, chat_id);
  std::vector<NodeMeta> metas;
  while (true) {
    auto row = MORVANE_TRY(statement.step());
    if (!row)
      return metas;
    auto id = MORVANE_TRY(statement.get_text(0));
    auto parent = MORVANE_TRY(statement.get_optional_text(1));
    auto deleted = MORVANE_TRY(statement.get_int64(2));
    metas.push_back(NodeMeta{std::move(id), std::move(parent), deleted == 1});
  }
}

std::int64_t assign_lane(LaneIntervals& intervals, LaneOwners& owners, std::int64_t start, std::int64_t end,
                         std::size_t route_index) {
  for (std::size_t lane = 1; lane < intervals.size(); ++lane) {
    auto& taken = intervals[lane];
    // Intervals are closed at both ends: a lane holding [2, 5] refuses [5, 7] but takes [6, 7].
    bool free = std::all_of(taken.begin(), taken.end(),
                            [&](const auto& interval) { return interval.second < start || interval.first > end; });
    if (free) {
      // Intervals are only ever appended, so the position stored for the owner stays valid. The
      // new route replaces the lane's former owner, whose interval remains in the list.
      taken.emplace_back(start, end);
      owners[lane] = std::pair{route_index, taken.size() - 1};
      return static_cast<std::int64_t>(lane);
    }
  }
  if (intervals.empty()) { // lane 0 belongs to the spine and is never handed out
    intervals.emplace_back();
    owners.emplace_back();
  }
  // The two lists grow together, so a lane number indexes both. A new lane holds just this
  // interval, hence position 0.
  intervals.push_back({{start, end}});
  owners.emplace_back(std::pair{route_index, std::size_t{0}});
  return static_cast<std::int64_t>(intervals.size() - 1);
}

// Places each message in one pass: on the spine, in its parent's lane, in a route of its own, or,
// for the first root when the spine has supplied none so far, in lane 0.
FlowchartLayout compute_layout(const std::vector<NodeMeta>& metas, const std::unordered_set<std::string>& active) {
  FlowchartLayout layout;
  // Lane 0 exists from the start in both lists, so that list index and lane number agree.
  LaneIntervals intervals(1);
  LaneOwners owners(1);
  // Off-spine parents whose lane a child has already carried on. The views point into `metas`,
  // which outlives this call.
  std::unordered_set<std::string_view> continued;
  bool root_in_lane_zero = false;

  // `start` and `row` differ on purpose: the claimed interval reaches back to the parent's row,
  // while the route's start_row is its own first message. A parent in row 2 and a child in row 5
  // claim [2, 5] and give start_row 5, which keeps the lane free for the connecting line.
  auto new_route = [&](const NodeMeta& meta, std::int64_t row, std::int64_t start,
                       const std::optional<std::string>& parent, std::int64_t parent_row) {
    // The lane is assigned before the route is appended, because the current size is the index the
    // route is about to get.
    std::int64_t lane = assign_lane(intervals, owners, start, row, layout.routes.size());
    layout.lanes[meta.id] = lane;
    layout.max_lane = std::max(layout.max_lane, lane);
    layout.routes.push_back(FlowchartRoute{.lane = lane,
                                           .root_node_id = meta.id,
                                           .parent_node_id = parent,
                                           .parent_row = parent_row,
                                           .start_row = row,
                                           .end_row = row,
                                           .msg_count = 1,
                                           .is_deleted = meta.is_deleted,
                                           .snippet = {}});
  };

  for (std::size_t index = 0; index < metas.size(); ++index) {
    const NodeMeta& meta = metas[index];
    auto row = static_cast<std::int64_t>(index);
    layout.rows[meta.id] = row;
    // Spine messages get lane 0 and belong to no route. A root among them marks the lane as having
    // its root, so that later roots off the spine open routes.
    if (active.contains(meta.id)) {
      layout.lanes[meta.id] = 0;
      if (!meta.parent_id)
        root_in_lane_zero = true;
      continue;
    }

    std::optional<std::int64_t> parent_lane;
    // Stays -1 when the parent is not in the chat's list or comes later in row order.
    std::int64_t parent_row = -1;
    if (meta.parent_id) {
      if (auto found = layout.lanes.find(*meta.parent_id); found != layout.lanes.end())
        parent_lane = found->second;
      if (auto found = layout.rows.find(*meta.parent_id); found != layout.rows.end())
        parent_row = found->second;
    }
    std::int64_t start = parent_row >= 0 ? parent_row : row;

    if (parent_lane) {
      // The spine's lane is never carried on by an off-spine child, so each such child opens a
      // route. Below a message in lane 1 with children B and C, in that order, B stays in lane 1
      // and C opens a route.
      if (*parent_lane != 0 && !continued.contains(*meta.parent_id)) {
        // The first child of an off-spine message carries its lane on; the lane's current owner grows, which is
        // the parent's route unless a later route has taken the lane since.
        continued.insert(*meta.parent_id);
        layout.lanes[meta.id] = *parent_lane;
        auto lane = static_cast<std::size_t>(*parent_lane);
        // The owner is set here: a lane above 0 enters layout.lanes first through new_route, whose
        // assign_lane call records one.
        auto [route, interval] = *owners[lane];
        layout.routes[route].end_row = row;
        layout.routes[route].msg_count += 1;
        // The claim grows with the route, say from [2, 5] to [2, 8], so that later first-fit
        // searches see the lane as taken up to this row.
        intervals[lane][interval].second = row;
      } else {
        new_route(meta, row, start, meta.parent_id, parent_row);
      }
      continue;
    }

    // If no path could be read, the first root still goes to lane 0. It gets no route, and since
    // it is not in `active` it is not reported as spine.
    if (!meta.parent_id && !root_in_lane_zero) {
      layout.lanes[meta.id] = 0;
      root_in_lane_zero = true;
      continue;
    }
    // Reached by a further root and by a message whose parent has no lane yet. Both count as
    // parentless: no parent id, row -1, and a claim on their own row only.
    new_route(meta, row, row, std::nullopt, -1);
  }
  layout.total_rows = static_cast<std::int64_t>(metas.size());
  return layout;
}

// Runs one lookup per route, with the same choice of column and turn ends as kPageSql, so that a
// route's snippet matches that of its first node.
void fill_route_snippets(Connection& connection, std::string_view chat_id, std::vector<FlowchartRoute>& routes) {
  for (auto& route : routes) {
    // Cleared first, so that each early continue below leaves an empty snippet and not an old one.
    route.snippet.clear();
    auto statement = connection.prepare_cached("SELECT CASE WHEN is_summary = 1 THEN content ELSE text END, "
                                               "CASE WHEN is_summary = 1 THEN NULL ELSE " TURN_ENDS_SQL " END "
                                               "FROM messages WHERE chat_id = ? AND id = ?");
    if (!statement)
      continue;
    statement->bind_all(chat_id, route.root_node_id);
    auto row = statement->step();
    // Covers both a failed step and a first message that is no longer there; the other routes
    // still get their snippets.
    if (!row || !*row)
      continue;
    auto text = statement->get_optional_text(0);
    auto ends = statement->get_optional_text(1);
    if (text && *text)
      route.snippet = make_snippet(*text, ends && *ends ? **ends : std::string());
  }
}

namespace direct {

// Only the nodes are paged. Offset 50 and limit 25 give the nodes at places 50 to 74, whose rows
// are also 50 to 74, while routes, path and totals cover the whole chat.
Result<FlowchartData> get_message_tree_flowchart(Connection& connection, std::string_view chat_id,
                                                 std::optional<std::int64_t> offset,
                                                 std::optional<std::int64_t> limit) {
  std::uint64_t total = count_messages(connection, chat_id);
  auto grid = MORVANE_TRY(build_grid(connection, chat_id));

  auto page = MORVANE_TRY(connection.prepare(kPageSql));
  page.bind_all(chat_id, limit.value_or(std::numeric_limits<std::int64_t>::max()), offset.value_or(0));
  // The first step is taken outside the loop so that a query that fails at once fails the command.
  // An error on a later step only ends the page, and the nodes read so far are returned.
  const bool first = MORVANE_TRY(page.step());

  FlowchartData data;
  for (Result<bool> row = first;; row = page.step()) {
    if (!row) {
      logger::warn(kLogTarget, "[Flowchart] Error reading row: {}", row.error().message);
      break;
    }
    if (!*row)
      break;
    auto node = read_node(page);
    if (!node) {
      logger::warn(kLogTarget, "[Flowchart] Error reading row: {}", node.error().message);
      // One unreadable node is left out and reading goes on, so a page can hold fewer nodes than
      // its limit even when more follow.
      continue;
    }
    const auto& layout = grid.layout;
    // Looked up with find, not at: the page is a separate query from the grid, so it can hold an
    // id the grid lacks.
    if (auto found = layout.rows.find(node->id); found != layout.rows.end())
      node->row = found->second;
    if (auto found = layout.lanes.find(node->id); found != layout.lanes.end())
      node->lane = found->second;
    node->is_spine = grid.active.contains(node->id);
    // Set here for summary rows only, while get_flowchart_layout sets its flag for every row with
    // a parent on the path.
    node->checkpoint_parent_in_path = node->is_summary && node->parent_id && grid.active.contains(*node->parent_id);
    data.nodes.push_back(std::move(*node));
  }

  data.chat_id = std::string(chat_id);
  data.active_path_ids = id_list(grid.active);
  // The grid is taken apart only after the loop, which still reads its path and layout for each
  // node.
  data.current_leaf_id = std::move(grid.leaf);
  data.total = total;
  data.routes = std::move(grid.layout.routes);
  data.max_lane = grid.layout.max_lane;
  data.total_rows = grid.layout.total_rows;
  return data;
}

// Builds the entries straight from the metas, so it needs no page query and fails only if the grid
// cannot be built.
Result<FlowchartLayoutData> get_flowchart_layout(Connection& connection, std::string_view chat_id) {
  auto grid = MORVANE_TRY(build_grid(connection, chat_id));
  FlowchartLayoutData data;
  data.chat_id = std::string(chat_id);
  data.entries.reserve(grid.metas.size());
  for (const auto& meta : grid.metas) {
    NodeLayoutEntry entry;
    entry.id = meta.id;
    // at() cannot throw here: compute_layout gives each message in metas both a row and a lane.
    entry.row = grid.layout.rows.at(meta.id);
    entry.lane = grid.layout.lanes.at(meta.id);
    entry.is_spine = grid.active.contains(meta.id);
    entry.checkpoint_parent_in_path = meta.parent_id && grid.active.contains(*meta.parent_id);
    data.entries.push_back(std::move(entry));
  }
  data.active_path_ids = id_list(grid.active);
  data.current_leaf_id = std::move(grid.leaf);
  data.routes = std::move(grid.layout.routes);
  data.max_lane = grid.layout.max_lane;
  data.total_rows = grid.layout.total_rows;
  return data;
}

} // namespace direct

// The handle is left unnamed because reading the chart publishes nothing; the work needs only a
// connection.
Result<FlowchartData> get_message_tree_flowchart(const shell::AppHandle&, std::string chat_id,
                                                 std::optional<std::int64_t> offset,
                                                 std::optional<std::int64_t> limit) {
  return message_tree::detail::with_connection(
      [&](Connection& connection) { return direct::get_message_tree_flowchart(connection, chat_id, offset, limit); });
}

Result<FlowchartLayoutData> get_flowchart_layout(const shell::AppHandle&, std::string chat_id) {
  return message_tree::detail::with_connection(
      [&](Connection& connection) { return direct::get_flowchart_layout(connection, chat_id); });
}

} // namespace morvane::commands::flowchart
