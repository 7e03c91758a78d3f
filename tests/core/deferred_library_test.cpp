#include <string>

#include <gtest/gtest.h>

#include "core/deferred_library.hpp"

namespace {

// A library the test binary does not link, so its first use really loads it; the same handle every time after.
TEST(DeferredLibrary, LoadsOnFirstUseOnceAndAMissingLibraryOrFunctionIsNull) {
  void* first = morvane::deferred::open_library("libz.so.1");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(morvane::deferred::open_library("libz.so.1"), first);
  using Version = const char* (*)();
  auto version = reinterpret_cast<Version>(morvane::deferred::find_function("libz.so.1", "zlibVersion"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(std::string(version()).substr(0, 2), "1.");

  EXPECT_EQ(morvane::deferred::find_function("libz.so.1", "no_such_function"), nullptr);
  EXPECT_EQ(morvane::deferred::open_library("libmorvane-no-such-library.so.0"), nullptr);
  EXPECT_EQ(morvane::deferred::find_function("libmorvane-no-such-library.so.0", "anything"), nullptr);
}

} // namespace
