#pragma once

// What the developer-tool tests share: recorded outputs, the npm test peers, and small fixture projects.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <unistd.h>

#include "support/build_paths.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"

namespace morvane::test_support {

inline std::string recorded(const std::string& name) {
  return read_file(std::filesystem::path(morvane::test_support::kTestFixtures) / "dev_tools" / name);
}

// ESLint, Vitest and Jest as scripts/setup installs them from tests/npm.
inline std::filesystem::path npm_test_modules() {
  return std::filesystem::path(morvane::test_support::kTestFixtures).parent_path() / "npm" / "node_modules";
}

// npm pointed at a closed loopback port, without audits, funding notes or update checks: a test that would reach
// the registry fails instead of sending traffic out.
struct OfflineNpm {
  ScopedEnv registry{"npm_config_registry", "http://127.0.0.1:9/"};
  ScopedEnv audit{"npm_config_audit", "false"};
  ScopedEnv fund{"npm_config_fund", "false"};
  ScopedEnv notifier{"npm_config_update_notifier", "false"};
  ScopedEnv retries{"npm_config_fetch_retries", "0"};
  ScopedEnv cargo{"CARGO_NET_OFFLINE", "true"};
};

// The same for npm on an SSH host, which reads a project's .npmrc.
inline constexpr const char* kOfflineNpmrc =
    "registry=http://127.0.0.1:9/\naudit=false\nfund=false\nupdate-notifier=false\nfetch-retries=0\n";

// The Debian cargo, Clippy and pytest that scripts/setup installs come first: a toolchain manager's shims earlier
// on PATH look for their toolchains in the user's home, which every test replaces. The Node found first stays
// ahead of them all: where Debian's is too old for the test peers, the tests put the build's own Node first.
struct DebianToolsFirst {
  static std::string search_path() {
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::string node_folder;
    for (std::size_t start = 0; start <= path.size();) {
      std::size_t end = path.find(':', start);
      if (end == std::string::npos)
        end = path.size();
      const std::string folder = path.substr(start, end - start);
      if (!folder.empty() && ::access((folder + "/node").c_str(), X_OK) == 0) {
        node_folder = folder;
        break;
      }
      start = end + 1;
    }
    return (node_folder.empty() || node_folder == "/usr/bin" ? "" : node_folder + ":") + "/usr/bin:" + path;
  }
  std::string path = search_path();
  ScopedEnv guard{"PATH", path.c_str()};
};

// npm's failure lines begin "npm error" since npm 10 and "npm ERR!" before (Debian 12's npm is 9).
inline bool npm_error_begins(std::string_view text) {
  return text.starts_with("npm error") || text.starts_with("npm ERR!");
}
inline bool has_npm_error(std::string_view text) {
  return text.find("npm error") != std::string_view::npos || text.find("npm ERR!") != std::string_view::npos;
}

// A JavaScript project using the test peers: package.json, an ESLint configuration and node_modules linked in.
inline void write_js_project(const std::filesystem::path& folder) {
  write_file(folder / "package.json", R"({"name":"fixture","private":true,"type":"module"})");
  write_file(folder / "eslint.config.js",
             R"(export default [{ rules: { "no-unused-vars": "error", "no-console": "warn" } }];)"
             "\n");
  std::filesystem::create_directory_symlink(npm_test_modules(), folder / "node_modules");
}

// A crate without dependencies: one passing and one failing test, and two findings for Clippy.
inline void write_crate(const std::filesystem::path& folder) {
  write_file(folder / "Cargo.toml", "[package]\nname = \"fixture\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  write_file(folder / "src" / "lib.rs", R"(pub fn add(a: i32, b: i32) -> i32 {
    let unused = 3;
    return a + b;
}

#[cfg(test)]
mod tests {
    #[test]
    fn adds() {
        assert_eq!(super::add(2, 2), 4);
    }
    #[test]
    fn fails() {
        assert_eq!(super::add(2, 2), 5);
    }
}
)");
}

} // namespace morvane::test_support
