#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <openssl/rand.h>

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

// Exit work registered at the start runs after any exit work registered later, such as OpenSSL's clean-up when a
// deferred load initialises it. That work (threads closing SSH sessions, at the program's end) must still find OpenSSL
// usable. Checked in a new run of this program, whose OpenSSL nothing has initialised yet.
TEST(DeferredLibraryDeathTest, OpenSslStaysUsableForExitWorkRegisteredBeforeItsLoad) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] {
          unsigned char bytes[16];
          std::_Exit(RAND_bytes(bytes, sizeof bytes) == 1 ? 0 : 3);
        });
        (void)morvane::deferred::open_library("libz.so.1");
        unsigned char bytes[16];
        if (RAND_bytes(bytes, sizeof bytes) != 1)
          std::_Exit(4);
        std::exit(5);
      },
      ::testing::ExitedWithCode(0), "");
}

// Exit work registered before the loader's first use runs after the static objects that use made: a library function
// it calls for the first time then (curl_multi_cleanup in the HTTP client's destructor) must still be found, and a
// library opened then must still load. Checked in a new run of this program.
TEST(DeferredLibraryDeathTest, ExitWorkStillFindsAndOpensLibraries) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] {
          const bool found = morvane::deferred::find_function("libz.so.1", "zlibVersion") != nullptr &&
                             morvane::deferred::open_library("libm.so.6") != nullptr;
          std::_Exit(found ? 0 : 3);
        });
        if (morvane::deferred::open_library("libz.so.1") == nullptr)
          std::_Exit(4);
        std::exit(5);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
