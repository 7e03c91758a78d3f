/*
 * Changes a process-wide environment variable on construction and undoes that on destruction, so
 * guards of one name must nest.
 */
#include "support/scoped_env.hpp"

#include <cstdlib>

namespace morvane::test_support {

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // Copied before the change below, since setenv may invalidate getenv's pointer.
  if (const char* old = std::getenv(name))
    old_ = old;
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

} // namespace morvane::test_support
