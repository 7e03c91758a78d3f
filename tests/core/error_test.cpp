// MORVANE_TRY: the value on success, the very error (text and kind) returned on failure, and nothing after the
// failing step runs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace morvane {
namespace {

// The placeholder is filled in when the error is made, so the text to expect is "no number 7".
Result<int> number(bool ok) {
  if (!ok)
    return fail(ErrorKind::not_found, "no number {}", 7);
  return 41;
}

// Notes the call before it can fail, so "step" in the trace means that it was reached, not that it
// succeeded.
Result<void> step(bool ok, std::vector<std::string>& trace) {
  trace.push_back("step");
  if (!ok)
    return fail_text("step failed", ErrorKind::cancelled);
  return {};
}

Result<std::unique_ptr<int>> owned(bool ok) {
  if (!ok)
    return fail_text("nothing owned");
  return std::make_unique<int>(5);
}

// With all three true this gives 41 + 5 = 46 and the trace step, end. If number fails the trace
// stays empty; if step or owned fails it holds just "step", as "end" is written after the last
// try.
Result<int> chain(bool first, bool second, bool third, std::vector<std::string>& trace) {
  const int value = MORVANE_TRY(number(first));
  MORVANE_TRY(step(second, trace));
  auto pointer = MORVANE_TRY(owned(third)); // move-only values are moved out
  trace.push_back("end");
  return value + *pointer;
}

TEST(ErrorTry, PassesTheFirstErrorUpUnchangedAndStopsThere) {
  struct Case {
    bool first, second, third;
    Result<int> result;
    std::vector<std::string> trace;
  };
  const std::vector<Case> cases = {
      {true, true, true, 46, {"step", "end"}},
      {false, true, true, tl::unexpected(Error("no number 7", ErrorKind::not_found)), {}},
      {true, false, true, tl::unexpected(Error("step failed", ErrorKind::cancelled)), {"step"}},
      {true, true, false, tl::unexpected(Error("nothing owned")), {"step"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> trace;
    EXPECT_EQ(chain(c.first, c.second, c.third, trace), c.result);
    EXPECT_EQ(trace, c.trace);
  }
}

TEST(ErrorTry, KindTakesPartInEquality) {
  // The texts are the same; the second error has the default kind, other, and that alone makes
  // them unequal.
  EXPECT_NE(Error("gone", ErrorKind::not_found), Error("gone"));
  EXPECT_TRUE(Error("full", ErrorKind::disk_full).is(ErrorKind::disk_full));
  EXPECT_TRUE(Error("plain").is(ErrorKind::other));
}

} // namespace
} // namespace morvane
