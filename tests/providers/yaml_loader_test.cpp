// The catalog document reader, the conversions to runtime records, and the store builders over document sets.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "providers/catalog.hpp"
#include "providers/yaml_loader.hpp"
#include "support/captured_log.hpp"

namespace morvane::providers {
namespace {

using test_support::CapturedLog;
using namespace yaml_loader;

// A provider document with every required key and one model; cases append to it or replace lines.
const std::string kProvider = R"(id: acme
display_name: Acme
description: Test provider.
icon: star
kind: openai_compat
)";

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// made of letters and digits.
struct ReadCase {
  std::string name;
  std::string text;
  // Empty when the document must read; else the failure text must start with it.
  std::string failure;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReadCase. It keeps reports to the case's name instead of a dump of the whole struct.
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

class ProviderDocumentRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ProviderDocumentRead, AcceptsOrFailsWithText) {
  const ReadCase& c = GetParam();
  auto result = read_provider_document(c.text);
  if (c.failure.empty()) {
    // The streamed part is evaluated only when the expectation fails, so error() is not touched on
    // a result that holds a value.
    EXPECT_TRUE(result.has_value()) << result.error().message;
  } else {
    // This must be an ASSERT: going on with a successful result would read an error that is not
    // there.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message.substr(0, c.failure.size()), c.failure) << result.error().message;
  }
}

// The paths in the failure texts count models from zero, so the second model is models[1]. Types
// are strict: a quoted "1.5" is text and not a number, and a plain yes is text and not a boolean.
// Null is an error for a required key but the same as absence for an optional one. Unknown keys
// are skipped with whatever they hold, while a repeated known key fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProviderDocumentRead,
    ::testing::Values(
        ReadCase{"Minimal", kProvider, ""},
        ReadCase{"UnknownKeysSkippedWhateverTheyHold",
                 kProvider + "extra: {a: [1, {b: 2}]}\nmodels:\n  - id: m\n    "
                             "future_flag: [x]\n",
                 ""},
        ReadCase{"CapitalisedKeyIsMissingKey", "id: acme\nDisplay_Name: Acme\ndescription: d\nicon: i\nkind: gemini\n",
                 "missing field `display_name`"},
        ReadCase{"RepeatedKey", kProvider + "icon: other\n", "duplicate field `icon`"},
        ReadCase{"RepeatedKeyInModel", kProvider + "models:\n  - id: m\n    search: true\n    search: false\n",
                 "models[0]: duplicate field `search`"},
        ReadCase{"ModelWithoutId", kProvider + "models:\n  - id: m\n  - display_name: x\n",
                 "models[1]: missing field `id`"},
        ReadCase{"PricingWithoutOutput", kProvider + "models:\n  - id: m\n    pricing:\n      input_per_million: 1\n",
                 "models[0].pricing: missing field `output_per_million`"},
        ReadCase{"TextWhereNumber",
                 kProvider + "models:\n  - id: m\n    pricing:\n      input_per_million: abc\n      "
                             "output_per_million: 1\n",
                 "models[0].pricing.input_per_million: invalid type: string \"abc\", expected f64"},
        ReadCase{"QuotedNumber",
                 kProvider + "models:\n  - id: m\n    pricing:\n      input_per_million: \"1.5\"\n      "
                             "output_per_million: 1\n",
                 "models[0].pricing.input_per_million: invalid type: string \"1.5\", expected f64"},
        ReadCase{"NegativeUnsigned", kProvider + "models:\n  - id: m\n    max_context_length: -5\n",
                 "models[0].max_context_length: invalid value: integer `-5`, expected u64"},
        ReadCase{"FractionalUnsigned", kProvider + "models:\n  - id: m\n    max_images: 1.5\n",
                 "models[0].max_images: invalid type: floating point `1.5`, expected u64"},
        ReadCase{"SequenceWhereText", "id: acme\ndisplay_name: [a]\ndescription: d\nicon: i\nkind: gemini\n",
                 "display_name: invalid type: a sequence, expected a string"},
        ReadCase{"MappingWhereText", kProvider + "base_url:\n  host: x\n",
                 "base_url: invalid type: a map, expected a string"},
        ReadCase{"NullForRequired", "id: ~\ndisplay_name: a\ndescription: d\nicon: i\nkind: gemini\n",
                 "id: invalid type: unit value, expected a string"},
        ReadCase{"TextWhereBoolean", kProvider + "models:\n  - id: m\n    is_chat: yes\n",
                 "models[0].is_chat: invalid type: string \"yes\", expected a boolean"},
        ReadCase{"NullOptionalIsAbsent", kProvider + "base_url: null\ndefault_model: ~\n", ""},
        ReadCase{"SyntaxError", kProvider + "supported_service_tiers: [a, b\n", "end of sequence flow not found"},
        ReadCase{"NotAMapping", "- a\n- b\n", "invalid type: a sequence, expected struct ProviderYaml"},
        ReadCase{"EmptyDocument", "", "invalid type: unit value, expected struct ProviderYaml"}),
    [](const auto& info) { return info.param.name; });

TEST(ProviderDocumentRead, FailureTextsCarryTheLine) {
  auto result = read_provider_document(kProvider + "models:\n  - id: m\n    max_images: 1.5\n");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find(" at line 8 column 17"), std::string::npos) << result.error().message;
}

// A header name given twice is no error, unlike a repeated field: X-A appears once, with the later
// value "2", and still stands before X-B. Absent optional keys differ by type: base_url is
// nullopt, while the cost texts are empty strings.
TEST(ProviderDocumentRead, DefaultsAndRepeatedHeaderNames) {
  auto result = read_provider_document(kProvider + "custom_headers:\n  X-A: \"1\"\n  X-B: b\n  X-A: \"2\"\n");
  ASSERT_TRUE(result) << result.error().message;
  const ProviderYaml& doc = *result;
  EXPECT_EQ(doc.base_url, std::nullopt);
  EXPECT_TRUE(doc.supported_service_tiers.empty());
  EXPECT_EQ(doc.cost_format, "");
  EXPECT_EQ(doc.cost_billing, "");
  EXPECT_TRUE(doc.models.empty());
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(doc.custom_headers, (Headers{{"X-A", "2"}, {"X-B", "b"}}));
}

// For a text field the plain scalar 123 is taken as written, and an alias yields the text of its
// anchor, here "acme", also inside a list. Both a tilde and a key with nothing after it are null,
// which leaves an optional field unset.
TEST(ProviderDocumentRead, ScalarForms) {
  auto result = read_provider_document("id: &name acme\ndisplay_name: 123\ndescription: *name\nicon: 'true'\n"
                                       "kind: gemini\nbase_url: \"null\"\nmodels_endpoint: ~\ndefault_model:\n"
                                       "supported_service_tiers: [*name, \"flex\"]\n");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->display_name, "123");
  EXPECT_EQ(result->description, "acme");
  EXPECT_EQ(result->icon, "true");
  EXPECT_EQ(result->base_url, "null"); // quoted: text, not null
  EXPECT_EQ(result->models_endpoint, std::nullopt);
  EXPECT_EQ(result->default_model, std::nullopt);
  EXPECT_EQ(result->supported_service_tiers, (std::vector<std::string>{"acme", "flex"}));
}

// Only tools, streaming and the system role are on by default; the other flags are off, and the
// temperature range is 0 to 2. The context length has no default, so an entry without it fails the
// read.
TEST(RegistryDocumentRead, EntryDefaultsAndMissingContextLength) {
  auto good = read_registry_document("models:\n  - id: m\n    display_name: M\n    context_length: 1000\n"
                                     "    thinking: FULL\n");
  ASSERT_TRUE(good) << good.error().message;
  // The reader leaves the thinking mode as text; this conversion turns "FULL" into the enum value.
  const RegistryModel m = registry_model_from_yaml(good->models.at(0));
  EXPECT_TRUE(m.tools && m.streaming && m.system_role);
  EXPECT_FALSE(m.vision || m.reasoning || m.reasoning_effort || m.json_mode);
  EXPECT_EQ(m.temperature_min, 0.0);
  EXPECT_EQ(m.temperature_max, 2.0);
  EXPECT_EQ(m.description, "");
  EXPECT_EQ(m.thinking, ThinkingMode::Full);

  auto bad = read_registry_document("models:\n  - id: m\n    display_name: M\n    thinking: none\n");
  ASSERT_FALSE(bad);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // message begins with this text.
  EXPECT_EQ(bad.error().message.rfind("models[0]: missing field `context_length`", 0), 0u) << bad.error().message;
}

// Case is ignored for modes and levels, but unknown text is handled differently: a mode falls back
// to None, while a level has no fallback.
TEST(Vocabularies, ParseWithFallbacks) {
  const std::vector<std::pair<std::string, ThinkingMode>> modes{{"none", ThinkingMode::None},
                                                                {"basic", ThinkingMode::Basic},
                                                                {"Full", ThinkingMode::Full},
                                                                {"extended", ThinkingMode::None},
                                                                {"", ThinkingMode::None}};
  for (const auto& [text, mode] : modes)
    EXPECT_EQ(parse_thinking_mode(text), mode) << text;

  // Unknown or empty text gives nullopt, so a caller can drop the level instead of mistaking it
  // for a real one.
  const std::vector<std::pair<std::string, std::optional<ThinkingLevel>>> levels{
      {"minimal", ThinkingLevel::Minimal}, {"LOW", ThinkingLevel::Low}, {"Medium", ThinkingLevel::Medium},
      {"high", ThinkingLevel::High},       {"max", ThinkingLevel::Max}, {"xhigh", std::nullopt},
      {"default", std::nullopt},           {"", std::nullopt}};
  for (const auto& [text, level] : levels)
    EXPECT_EQ(parse_thinking_level(text), level) << text;
}

// The kind ignores case, and an unknown one such as "anthropic" becomes OpenaiCompat. Billing is
// stricter: only the exact lower-case "energy" counts, so "Energy" and "ENERGY" leave the flag
// off.
TEST(Conversions, ProviderKindAndBilling) {
  struct Case {
    std::string kind;
    std::string billing;
    ProviderKind expected_kind;
    bool energy;
  };
  for (const Case& c : std::vector<Case>{{"OpenAI_Responses", "energy", ProviderKind::OpenaiResponses, true},
                                         {"GEMINI", "Energy", ProviderKind::Gemini, false},
                                         {"anthropic", "ENERGY", ProviderKind::OpenaiCompat, false},
                                         {"openai_compat", "token", ProviderKind::OpenaiCompat, false},
                                         {"openai_compat", "", ProviderKind::OpenaiCompat, false}}) {
    // Filled by hand instead of read from text, so the conversion is tested without the reader's
    // checks for required keys.
    ProviderYaml doc;
    doc.kind = c.kind;
    doc.cost_billing = c.billing;
    const ProviderDef def = provider_from_yaml(doc);
    EXPECT_EQ(def.kind, c.expected_kind) << c.kind;
    EXPECT_EQ(def.energy_billing, c.energy) << c.billing;
  }
}

TEST(Conversions, OverrideLevelsSourcesAndPrices) {
  // The given lines must be indented by four spaces to belong to the model. EXPECT is used because
  // the ASSERT macros return without a value and would not compile in a lambda that returns one.
  auto read_model = [](const std::string& lines) {
    auto doc = read_provider_document(kProvider + "models:\n  - id: m\n" + lines);
    EXPECT_TRUE(doc) << doc.error().message;
    return override_from_yaml(doc->models.at(0));
  };
  using Levels = std::vector<ThinkingLevel>;

  // Unknown names are dropped one by one; the order and the duplicates of the rest are kept.
  EXPECT_EQ(read_model("    thinking_levels: [minimal, xhigh, max, max]\n").thinking_levels,
            (Levels{ThinkingLevel::Minimal, ThinkingLevel::Max, ThinkingLevel::Max}));
  // An empty list counts as not given and yields nullopt. A list holding only unknown names, as in
  // the next check, was given, so it yields an empty list instead.
  EXPECT_EQ(read_model("    thinking_levels: []\n").thinking_levels, std::nullopt);
  EXPECT_EQ(read_model("    thinking_levels: [xhigh, ultra]\n").thinking_levels, Levels{});
  // An absent mode stays unset, whereas a written "none" is a value of its own; the conversion
  // must keep the two apart.
  EXPECT_EQ(read_model("").thinking, std::nullopt);
  EXPECT_EQ(read_model("    thinking: none\n").thinking, ThinkingMode::None);

  const std::string prices = "    pricing:\n      input_per_million: 1\n      output_per_million: 2.5\n";
  const ModelOverride priced = read_model(prices);
  ASSERT_TRUE(priced.pricing);
  EXPECT_EQ(priced.pricing->input_per_million, 1.0);
  // The two cached prices treat absence differently: the input price becomes 0, while the output
  // price stays unset.
  EXPECT_EQ(priced.pricing->cached_input_per_million, 0.0);
  EXPECT_EQ(priced.pricing->currency, "USD");
  EXPECT_EQ(priced.pricing->cached_output_per_million, std::nullopt);
  // Without a stated source, the presence of prices decides: Static with them, Estimated without.
  EXPECT_EQ(priced.pricing_source, PricingSource::Static);
  EXPECT_EQ(read_model("").pricing_source, PricingSource::Estimated);
  // A stated source is used even when there are no prices. Its case is ignored, and it also beats
  // the default that prices would bring, as the last of these checks shows.
  EXPECT_EQ(read_model("    pricing_source: api\n").pricing_source, PricingSource::Static);
  EXPECT_EQ(read_model("    pricing_source: FREE\n").pricing_source, PricingSource::Free);
  EXPECT_EQ(read_model(prices + "    pricing_source: Estimated\n").pricing_source, PricingSource::Estimated);

  // Plain flags always hold a value; optional flags keep "not said" apart from false.
  const ModelOverride flags = read_model("    tools: false\n");
  EXPECT_FALSE(flags.search);
  EXPECT_TRUE(flags.is_chat);
  EXPECT_EQ(flags.tools, false);
  EXPECT_EQ(flags.vision, std::nullopt);
}

// A provider document named `name` with id `id` and one model whose display name is `label`.
CatalogDocument provider_document(std::vector<std::string>& storage, std::string_view name, const std::string& id,
                                  const std::string& label, bool broken = false) {
  // A broken document lacks only the required icon line. The key field and default model are there
  // so that the provider can qualify as a fallback.
  storage.push_back("id: " + id + "\ndisplay_name: " + id + "\ndescription: d\n" + (broken ? "" : "icon: i\n") +
                    "kind: openai_compat\napi_key_db_field: k\ndefault_model: m\nmodels:\n  - id: m\n"
                    "    display_name: " +
                    label + "\n");
  // The text stays in the caller's storage. Callers reserve room for all their documents first, so
  // that adding one does not move the strings that earlier documents were made from.
  return CatalogDocument{name, storage.back()};
}

TEST(Builders, BrokenDocumentIsLeftOutAndLoggedOnce) {
  // Captured lines outlast a test, so earlier ones must go before the log is counted.
  CapturedLog::instance().clear();
  std::vector<std::string> texts;
  texts.reserve(3);
  const std::vector<CatalogDocument> documents{provider_document(texts, "first", "a", "A"),
                                               provider_document(texts, "second", "b", "B", true),
                                               provider_document(texts, "third", "c", "C")};
  // Parsing happens once and both builders work from its result, which is why the broken document
  // is logged once and not once per builder.
  const auto parsed = parse_provider_documents(documents);
  const auto list = build_provider_list(parsed);
  const auto overrides = build_overrides(parsed);

  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "a");
  EXPECT_EQ(list[1].id, "c");
  // One override for each document that was read, a/m and c/m; the broken provider leaves no entry
  // behind.
  EXPECT_EQ(overrides.size(), 2u);
  EXPECT_EQ(overrides.find("b/m"), nullptr);
  const auto logged = CapturedLog::instance().matching("[YAML] Failed to parse provider");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("ERROR app_lib::commands::providers::yaml_loader [YAML] Failed to parse provider "
                            "'second': missing field `icon`",
                            0),
            0u)
      << logged[0];
  // The fallback moves on to the next qualifying provider once the first one is gone.
  ASSERT_NE(first_fallback_provider(list), nullptr);
  EXPECT_EQ(first_fallback_provider(list)->id, "a");
  // Leaves only c, so the search has to go past the place where a used to be.
  const std::vector<ProviderDef> without_first(list.begin() + 1, list.end());
  EXPECT_EQ(first_fallback_provider(without_first)->id, "c");
}

// Overrides are keyed by provider id and model id. The documents "one" and "two" both produce a/m,
// so three documents make two entries, and the later label, "Second", replaces "First".
TEST(Builders, LaterOverrideWithTheSameKeyWins) {
  std::vector<std::string> texts;
  texts.reserve(3);
  const std::vector<CatalogDocument> documents{provider_document(texts, "one", "a", "First"),
                                               provider_document(texts, "other", "z", "Other"),
                                               provider_document(texts, "two", "a", "Second")};
  const OverrideTable table = build_overrides(parse_provider_documents(documents));
  ASSERT_EQ(table.size(), 2u);
  ASSERT_NE(table.find("a/m"), nullptr);
  EXPECT_EQ(table.find("a/m")->display_name, "Second");
  // The key is case-sensitive in its provider part.
  EXPECT_EQ(table.find("A/m"), nullptr);
  // Iteration starts with a/m even though the winning document was read after the one for z.
  EXPECT_EQ(table.begin()->first, "a/m");
}

// The "bad" document lacks the context length of y, so y never reaches the registry. The other two
// both define x, and the later one wins with 20 over 10, which leaves one entry.
TEST(Builders, BrokenRegistryDocumentDropsOnlyItsEntries) {
  // The checks below expect exactly one matching line each, so lines left by earlier tests would
  // spoil the counts.
  CapturedLog::instance().clear();
  const std::string good = "models:\n  - id: x\n    display_name: X\n    context_length: 10\n    thinking: Full\n";
  const std::string bad = "models:\n  - id: y\n    display_name: Y\n    thinking: none\n";
  const std::string later = "models:\n  - id: x\n    display_name: X2\n    context_length: 20\n    thinking: none\n";
  const std::vector<CatalogDocument> documents{{"good", good}, {"bad", bad}, {"later", later}};
  // Documents are taken in order, and each parsed entry is logged as it is read: the line for x
  // with ctx=10 appears although the value 20 replaces it afterwards.
  const RegistryMap registry = build_registry(documents);
  ASSERT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry.at("x").context_length, 20u);
  EXPECT_EQ(CapturedLog::instance()
                .matching("[YAML] Failed to parse model file 'bad': models[0]: missing field "
                          "`context_length`")
                .size(),
            1u);
  // The debug line shows the thinking text as the document wrote it.
  EXPECT_EQ(CapturedLog::instance()
                .matching("DEBUG app_lib::commands::providers::yaml_loader [YAML] Parsed model "
                          "'x' (ctx=10, thinking=Full)")
                .size(),
            1u);
}

} // namespace
} // namespace morvane::providers
