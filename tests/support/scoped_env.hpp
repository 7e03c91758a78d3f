#pragma once

#include <optional>
#include <string>

namespace morvane::test_support {

// Sets (or, with null, removes) an environment variable for the lifetime of the guard, then puts back what was
// there before.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  std::string name_;
  std::optional<std::string> old_;
};

} // namespace morvane::test_support
