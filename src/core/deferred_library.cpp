#include "core/deferred_library.hpp"

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include <dlfcn.h>

namespace morvane::deferred {

void* open_library(const char* file_name) {
  static std::mutex mutex;
  static std::map<std::string, void*, std::less<>> opened;
  std::lock_guard lock(mutex);
  auto found = opened.find(file_name);
  if (found != opened.end())
    return found->second;
  void* handle = ::dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
  if (!handle)
    std::fprintf(stderr, "cannot load %s: %s\n", file_name, ::dlerror());
  opened.emplace(file_name, handle);
  return handle;
}

void* find_function(const char* file_name, const char* name) {
  void* handle = open_library(file_name);
  return handle ? ::dlsym(handle, name) : nullptr;
}

} // namespace morvane::deferred
