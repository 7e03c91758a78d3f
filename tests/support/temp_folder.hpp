#pragma once

#include <filesystem>
#include <string_view>

namespace morvane::test_support {

// A fresh private folder under the system's temporary folder, named "<prefix>-XXXXXX" so a leftover shows which
// tests made it; removed with everything in it when dropped.
class TempFolder {
public:
  explicit TempFolder(std::string_view prefix = "morvane-test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

} // namespace morvane::test_support
