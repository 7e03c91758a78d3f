// The memory store on a real app.db: scopes (a global key saved twice keeps one row), recall's two passes, listing
// filters and deletion by exact key and scope.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runners_support.hpp"
#include "system/memory_store.hpp"
#include "json/write.hpp"

namespace morvane::commands::system {
namespace {

using nlohmann::json;
using runners_test::clear_runner_tables;
using runners_test::run_sql;

// A record as the tool's JSON shows it, keys in ascending order.
template <class T> std::string dumped(const T& record) {
  return json(morvane::json::to_json(record)).dump();
}

template <class T> std::string text_of(const Result<T>& result) {
  return result ? dumped(*result) : "ERR:" + result.error().message;
}

void save(const std::string& key, const std::string& value, std::optional<std::string> category,
          std::optional<std::string> scope) {
  auto saved = save_memory(SaveMemoryArgs{key, value, std::move(category), std::move(scope)});
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ(dumped(*saved), json({{"success", true}, {"message", "Memory saved: '" + key + "'"}}).dump());
}

// "key@scope=value" of each listed memory, in order.
std::vector<std::string> listed(std::optional<std::string> category, std::optional<std::string> scope) {
  auto result = list_memory(category, scope);
  EXPECT_TRUE(result.has_value()) << result.error().message;
  std::vector<std::string> out;
  if (!result)
    return out;
  EXPECT_EQ(result->count, result->results.size());
  for (const auto& memory : result->results)
    out.push_back(memory.key + "@" + memory.workspace_path.value_or("global") + "=" + memory.value);
  return out;
}

class MemoryStore : public ::testing::Test {
protected:
  void SetUp() override { clear_runner_tables(); }
};

TEST_F(MemoryStore, ScopesKeepOneRowPerKeyAndScope) {
  save("style", "tabs", "fmt", "/w/a");
  save("style", "spaces", "lint", "/w/a");
  // Absent and empty scopes are both global, and the second global save replaces the first.
  save("style", "first global", std::nullopt, std::nullopt);
  save("style", "second global", std::nullopt, "");
  save("other", "x", std::nullopt, "/w/b");
  run_sql("UPDATE agent_memory SET updated_at = 300 WHERE workspace_path = '/w/a';"
          "UPDATE agent_memory SET updated_at = 200 WHERE workspace_path IS NULL;"
          "UPDATE agent_memory SET updated_at = 100 WHERE workspace_path = '/w/b';");

  EXPECT_EQ(listed(std::nullopt, std::nullopt),
            (std::vector<std::string>{"style@/w/a=spaces", "style@global=second global", "other@/w/b=x"}));
  EXPECT_EQ(listed(std::nullopt, "/w/a"), std::vector<std::string>{"style@/w/a=spaces"});
  EXPECT_EQ(listed("lint", std::nullopt), std::vector<std::string>{"style@/w/a=spaces"});
  EXPECT_EQ(listed("fmt", "/w/a"), std::vector<std::string>{});

  struct Case {
    std::string key;
    std::optional<std::string> scope;
    std::string expected;
  };
  const Case deletes[] = {
      {"other", std::nullopt, "ERR:Memory 'other' not found"}, // only scoped: the global delete misses it
      {"other", "/w/a", "ERR:Memory 'other' not found"},       // another workspace
      {"STYLE", "/w/a", "ERR:Memory 'STYLE' not found"},       // keys compare exactly here
      {"style", "", R"({"message":"Memory deleted: 'style'","success":true})"},
      {"style", std::nullopt, "ERR:Memory 'style' not found"},
      {"style", "/w/a", R"({"message":"Memory deleted: 'style'","success":true})"},
  };
  for (const auto& c : deletes)
    EXPECT_EQ(text_of(delete_memory(DeleteMemoryArgs{c.key, c.scope})), c.expected) << c.key;
  EXPECT_EQ(listed(std::nullopt, std::nullopt), std::vector<std::string>{"other@/w/b=x"});
}

TEST_F(MemoryStore, RecallTriesTheKeyIgnoringCaseThenSearchesKeysAndValues) {
  save("Deploy", "run make ship", std::nullopt, "/w/a");
  save("notes", "deploy on fridays", "ops", std::nullopt);
  save("tip_1", "100% coverage", std::nullopt, "/w/b");
  save("tip_2", "use make", std::nullopt, "/w/b");
  run_sql("UPDATE agent_memory SET updated_at = 10 + id;");

  auto exact = recall_memory(RecallMemoryArgs{"DEPLOY", "/elsewhere"});
  ASSERT_TRUE(exact.has_value()) << exact.error().message;
  ASSERT_EQ(exact->results.size(), 1u);
  EXPECT_EQ(dumped(*exact), R"({"matchType":"exact","results":[{"category":null,"key":"Deploy","updatedAt":)" +
                                std::to_string(exact->results[0].updated_at) +
                                R"(,"value":"run make ship","workspacePath":"/w/a"}]})");

  struct Case {
    std::string query;
    std::vector<std::string> keys; // newest first
  };
  const Case cases[] = {
      {"make", {"tip_2", "Deploy"}},
      {"FRIDAYS", {"notes"}},                       // values ignore case too
      {"%", {"tip_2", "tip_1", "notes", "Deploy"}}, // LIKE's wildcards keep their meaning
      {"m_ke", {"tip_2", "Deploy"}},
      {"nothing like it", {}},
  };
  for (const auto& c : cases) {
    auto found = recall_memory(RecallMemoryArgs{c.query, std::nullopt});
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_EQ(found->match_type, "fuzzy") << c.query;
    std::vector<std::string> keys;
    for (const auto& memory : found->results)
      keys.push_back(memory.key);
    EXPECT_EQ(keys, c.keys) << c.query;
  }
}

TEST_F(MemoryStore, AnEmptyCategoryIsStoredAndFilteredAsText) {
  save("a", "1", "", "/w");
  save("b", "2", std::nullopt, "/w");
  EXPECT_EQ(listed("", std::nullopt), std::vector<std::string>{"a@/w=1"});
  EXPECT_EQ(listed(std::nullopt, std::nullopt).size(), 2u);
  // An empty workspace filter is a filter too: no row has the empty text as its scope.
  EXPECT_EQ(listed(std::nullopt, ""), std::vector<std::string>{});
}

} // namespace
} // namespace morvane::commands::system
