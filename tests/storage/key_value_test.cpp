// Named values routed to the credential record, the preferences file or `keyval`; the last workspace; exchange
// rates.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "settings/credentials.hpp"
#include "settings/preferences.hpp"
#include "shell/app_handle.hpp"
#include "storage/key_value.hpp"
#include "storage_test_support.hpp"

namespace database = morvane::database;
namespace stored = morvane::commands::database;
namespace preferences = morvane::user_settings::preferences;
namespace credentials = morvane::user_settings::credentials;
using namespace morvane::storage_test;
using json = nlohmann::json;
using morvane::Result;

namespace {

// The settings subsystem's own operations on one settings folder.
stored::SettingsAccess settings_of(const morvane::user_settings::AppData& app) {
  // Each lambda that needs the settings folder captures `app` by value, so the returned operations
  // keep their own copy and do not depend on the lifetime of the argument.
  return stored::SettingsAccess{
      .is_preference_key = [](std::string_view key) { return preferences::is_preference_key(key); },
      .get_preference = [app](const std::string& key) -> Result<std::optional<json>> {
        return preferences::get_value(app, key);
      },
      .set_preference = [app](const std::string& key,
                              const json& value) { return preferences::set_value(app, key, value); },
      .load_all_preferences = [app] { return preferences::load_all_json(app); },
      .get_email = [app] { return credentials::get_email(app); },
      .set_email = [app](const std::string& email) { return credentials::set_email(app, email); },
  };
}

// GoogleTest builds a new fixture object for each test, so every test starts on its own folder,
// database and settings. Values go in through set() and come back through get(); cli() and the
// settings functions then show which store really holds them.
class KeyValue : public ::testing::Test {
protected:
  // Turns a failed read into the JSON string "error: ..." instead of asserting, so a comparison in
  // the test fails with the message in view.
  json get(const std::string& key) {
    auto value = stored::direct::get_db_key(connection_, settings_, key);
    return value ? *value : json("error: " + value.error().message);
  }
  void set(const std::string& key, const json& value) {
    auto saved = stored::direct::set_db_key(connection_, settings_, key, value);
    ASSERT_TRUE(saved) << saved.error().message;
  }
  // Queries app.db by its path instead of through connection_, so a result shows what has reached
  // the database itself.
  std::string cli(const std::string& sql) { return run_sqlite_cli(folder_.path() / "app.db", sql); }

  // Declaration order matters: connection_ and app_ are initialised from folder_, and settings_
  // from app_. Destruction runs in reverse, so the connection goes before the folder that holds
  // its database.
  TempFolder folder_;
  database::Connection connection_ = open_ready_database(folder_.path());
  morvane::user_settings::AppData app_{folder_.path() / "data"};
  stored::SettingsAccess settings_ = settings_of(app_);
};

TEST_F(KeyValue, EachKeyGoesToItsStore) {
  set("theme", "dark");
  set("active-chat-id", "chat-1");
  set("layout", json::parse(R"({"panes":[1,2],"open":true})"));
  set("user_email", "me@example.org");
  ASSERT_TRUE(connection_.execute_batch("INSERT INTO keyval (key, value) VALUES ('bare', 'not json')"));

  // Strings keep their JSON quotes in the table, and object keys come out sorted, which puts
  // "open" before "panes". The absence of theme and user_email rows shows that those two went
  // elsewhere.
  EXPECT_EQ(cli("SELECT key, value FROM keyval ORDER BY key;"),
            "active-chat-id|\"chat-1\"\nbare|not json\nlayout|{\"open\":true,\"panes\":[1,2]}\n");
  EXPECT_EQ(*preferences::get_value(app_, "theme"), json("dark"));
  EXPECT_EQ(*credentials::get_email(app_), std::optional<std::string>("me@example.org"));

  EXPECT_EQ(get("theme"), "dark");
  EXPECT_EQ(get("active-chat-id"), "chat-1");
  EXPECT_EQ(get("layout"), json::parse(R"({"panes":[1,2],"open":true})"));
  // Stored text that does not parse as JSON comes back as a plain string, not as an error.
  EXPECT_EQ(get("bare"), "not json");
  EXPECT_EQ(get("user_email"), "me@example.org");
  EXPECT_EQ(get("never-set"), nullptr);
  EXPECT_EQ(get("font_zoom"), nullptr);
  EXPECT_EQ(*stored::get_all_preferences({}, settings_), json::parse(R"({"theme":"dark"})"));

  // A null e-mail clears it; an e-mail given as another value is stored as its JSON text.
  set("user_email", nullptr);
  EXPECT_EQ(get("user_email"), nullptr);
  set("user_email", 42);
  EXPECT_EQ(get("user_email"), "42");
}

TEST_F(KeyValue, LastUsedWorkspaceIsThatOfTheLatestChatNamingOne) {
  auto last = [&] { return *stored::direct::get_last_used_workspace_id(connection_); };
  EXPECT_EQ(last(), nullptr);
  ASSERT_TRUE(connection_.execute_batch("INSERT INTO chats (id, title, updatedAt) VALUES ('none', 't', 100)"));
  EXPECT_EQ(last(), nullptr);
  ASSERT_TRUE(connection_.execute_batch(
      "INSERT INTO chats (id, title, updatedAt, workspaceProfileId) VALUES ('old', 't', 10, '3'), "
      "('new', 't', 20, '5'), ('undated', 't', NULL, '9')"));
  // 'none' is the newest at 100 but names no workspace; 'new' at 20 beats 'old' at 10, and the
  // NULL date of 'undated' does not put it first.
  EXPECT_EQ(last(), "5");
}

struct RatesCase {
  const char* name;
  const char* saved;    // the `rates` argument
  const char* rows;     // the table afterwards, "code|rate|name|fetched_at" ("now" for the current time)
  const char* answered; // get_exchange_rates afterwards ("now" for the current time)
};

// GoogleTest finds this by argument-dependent lookup and prints a failing case by its name instead
// of dumping the struct's bytes.
void PrintTo(const RatesCase& c, std::ostream* os) {
  *os << c.name;
}

// WithParamInterface rather than TestWithParam, because KeyValue already derives from
// ::testing::Test and a second copy of that base would be ambiguous.
class ExchangeRates : public KeyValue, public ::testing::WithParamInterface<RatesCase> {};

TEST_P(ExchangeRates, SavedThenRead) {
  // An older table, which every save replaces.
  ASSERT_TRUE(
      stored::direct::save_exchange_rates(connection_, json::parse(R"({"value":{"jpy":{"rate":150}},"timestamp":1})")));
  auto before = morvane::time::unix_millis();
  auto saved = stored::direct::save_exchange_rates(connection_, json::parse(GetParam().saved));
  ASSERT_TRUE(saved) << saved.error().message;
  auto after = morvane::time::unix_millis();

  // "now" in an expectation stands for a time taken during the save.
  auto with_now = [&](std::string text, const std::string& actual) {
    // Tries each millisecond between the two readings taken around the save. The first one found
    // in the actual text replaces every "now" at once; if none is found, "now" stays and the
    // comparison fails.
    for (auto stamp = before; stamp <= after; ++stamp) {
      if (actual.find(std::to_string(stamp)) == std::string::npos)
        continue;
      for (auto at = text.find("now"); at != std::string::npos; at = text.find("now"))
        text.replace(at, 3, std::to_string(stamp));
    }
    return text;
  };
  // quote() tells a missing name from a text: the first prints as NULL, the second as 'Euro'.
  std::string rows = cli("SELECT currency_code, rate, quote(name), fetched_at FROM exchange_rates ORDER BY 1;");
  EXPECT_EQ(rows, with_now(GetParam().rows, rows));
  auto read = stored::direct::get_exchange_rates(connection_);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->dump(), with_now(GetParam().answered, read->dump()));
}

// JSON objects iterate in sorted order, so "USD" comes before "usd" and the lower-case entry, rate
// 1, is saved last and wins. An unreadable or absent rate becomes 0.0; a missing name takes
// alphaCode if given, else NULL. "straße" upper-cases to STRASSE and so reads back as "strasse".
// When "value" is no object, the whole document is taken as the map, and "value" itself becomes a
// code with rate 0.0.
INSTANTIATE_TEST_SUITE_P(
    Storage, ExchangeRates,
    ::testing::Values(
        RatesCase{
            "FeedDocument",
            R"({"value":{"eur":{"rate":0.92,"name":"Euro","alphaCode":"EUR","inverseRate":1.08}},"timestamp":1700})",
            "EUR|0.92|'Euro'|1700\n", R"({"timestamp":1700,"value":{"eur":{"code":"EUR","name":"Euro","rate":0.92}}})"},
        RatesCase{"FractionalTimestampTakesNow", R"({"value":{"eur":{"rate":1}},"timestamp":1700.5})",
                  "EUR|1.0|NULL|now\n", R"({"timestamp":now,"value":{"eur":{"code":"EUR","rate":1.0}}})"},
        RatesCase{
            "RateTextsAndNames",
            R"({"value":{"gbp":{"rate":"1.5","alphaCode":"GBP"},"chf":{"rate":"cheap"},"usd":{"name":"Dollar"}},
                      "timestamp":5})",
            "CHF|0.0|NULL|5\nGBP|1.5|'GBP'|5\nUSD|0.0|'Dollar'|5\n",
            R"({"timestamp":5,"value":{"chf":{"code":"CHF","rate":0.0},"gbp":{"code":"GBP","name":"GBP","rate":1.5},)"
            R"("usd":{"code":"USD","name":"Dollar","rate":0.0}}})"},
        RatesCase{"SameCodeTwiceKeepsTheLaterKey",
                  R"({"value":{"usd":{"rate":1,"name":"lower"},"USD":{"rate":2,"name":"upper"}},"timestamp":5})",
                  "USD|1.0|'lower'|5\n", R"({"timestamp":5,"value":{"usd":{"code":"USD","name":"lower","rate":1.0}}})"},
        RatesCase{"FullCaseMapping", R"({"value":{"straße":{"rate":2}},"timestamp":5})", "STRASSE|2.0|NULL|5\n",
                  R"({"timestamp":5,"value":{"strasse":{"code":"STRASSE","rate":2.0}}})"},
        RatesCase{"FlatMapTakesNow", R"({"eur":{"rate":0.9},"value":[1]})", "EUR|0.9|NULL|now\nVALUE|0.0|NULL|now\n",
                  R"({"timestamp":now,"value":{"eur":{"code":"EUR","rate":0.9},"value":{"code":"VALUE","rate":0.0}}})"},
        RatesCase{"NotAnObjectEmptiesTheTable", R"([{"eur":{"rate":0.9}}])", "", "null"}));

TEST_F(KeyValue, RateThatIsNotFiniteKeepsTheCachedTable) {
  ASSERT_TRUE(
      stored::direct::save_exchange_rates(connection_, json::parse(R"({"value":{"eur":{"rate":0.9}},"timestamp":7})")));
  // "aud" is valid and sorts before "eur", so the first document shows that a bad rate later in
  // the map leaves nothing of the earlier ones behind. "-1e400" has the form of a number but
  // exceeds the range of a double.
  for (const char* rates :
       {R"({"value":{"aud":{"rate":1.5},"eur":{"rate":"NaN"}},"timestamp":8})",
        R"({"value":{"eur":{"rate":"inf"}},"timestamp":8})", R"({"value":{"eur":{"rate":"-1e400"}},"timestamp":8})"}) {
    auto saved = stored::direct::save_exchange_rates(connection_, json::parse(rates));
    ASSERT_FALSE(saved) << rates;
    EXPECT_EQ(saved.error().message.rfind("Exchange rate for EUR is not a finite number: ", 0), 0u)
        << saved.error().message;
    EXPECT_EQ(cli("SELECT currency_code, rate, fetched_at FROM exchange_rates;"), "EUR|0.9|7\n") << rates;
  }
}

} // namespace
