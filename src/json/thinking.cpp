/*
 * Maps both enumerations to and from text so that every name written by name_of reads back as the
 * same value.
 */
#include "json/thinking.hpp"

#include <string>

#include "core/text.hpp"

namespace morvane::json {

namespace {} // namespace

ThinkingLevel thinking_level_from(std::string_view text) {
  const std::string lower = ascii_lowercase(text);
  if (lower == "minimal")
    return ThinkingLevel::Minimal;
  if (lower == "low")
    return ThinkingLevel::Low;
  if (lower == "medium")
    return ThinkingLevel::Medium;
  if (lower == "high")
    return ThinkingLevel::High;
  if (lower == "max")
    return ThinkingLevel::Max;
  // "default" has no test of its own and lands here with unknown text, so "ultra" is later written
  // back as "default".
  return ThinkingLevel::Default;
}

ThinkingSummaries thinking_summaries_from(std::string_view text) {
  return ascii_lowercase(text) == "none" ? ThinkingSummaries::None : ThinkingSummaries::Auto;
}

// The view refers to a string literal, so it stays valid for the whole run.
std::string_view name_of(ThinkingLevel level) {
  switch (level) {
  case ThinkingLevel::Minimal:
    return "minimal";
  case ThinkingLevel::Low:
    return "low";
  case ThinkingLevel::Medium:
    return "medium";
  case ThinkingLevel::High:
    return "high";
  case ThinkingLevel::Max:
    return "max";
  // Shares the return below with any value outside the enumerators.
  case ThinkingLevel::Default:
    break;
  }
  return "default";
}

std::string_view name_of(ThinkingSummaries summaries) {
  return summaries == ThinkingSummaries::None ? "none" : "auto";
}

} // namespace morvane::json
