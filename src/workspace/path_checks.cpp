/*
 * Decides from the text of paths alone, without touching the file system, whether they stay under
 * a root folder. A relative path is joined to the root, its "." and ".." are worked out, and the
 * resulting components must begin with those of the root. For a command line, each part between
 * "|" signs is split into words, and the arguments of commands listed in a table go through that
 * same test; the first one to fail ends the check with an error naming it.
 */
#include "workspace/path_checks.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core/text.hpp"

namespace morvane::commands::remote_router {

namespace {

// The components of a path with "." dropped and ".." applied. A leading "/" is kept as the component "/"; a ".."
// that climbs above it removes it, leaving a relative path that is inside no absolute root.
std::vector<std::string> normalized_components(std::string_view path) {
  std::vector<std::string> kept;
  std::size_t position = 0;
  if (!path.empty() && path.front() == '/') {
    kept.emplace_back("/");
    position = 1;
  }
  while (position <= path.size()) {
    std::size_t end = std::min(path.find('/', position), path.size());
    std::string_view name = path.substr(position, end - position);
    if (name == "..") {
      if (!kept.empty())
        kept.pop_back();
    } else if (!name.empty() && name != ".") {
      kept.emplace_back(name);
    }
    position = end + 1;
  }
  return kept;
}

std::string join_components(const std::vector<std::string>& components) {
  std::string out;
  for (const auto& component : components) {
    if (component == "/") {
      out = "/";
      continue;
    }
    // The component "/" is its own separator, so none is added after it: {"/", "a", "b"} gives
    // "/a/b".
    if (!out.empty() && out.back() != '/')
      out += '/';
    out += component;
  }
  return out;
}

// The plain components of a root, without resolving anything (a root is taken as written).
std::vector<std::string> root_components(std::string_view root) {
  std::vector<std::string> components;
  std::size_t position = 0;
  if (!root.empty() && root.front() == '/') {
    components.emplace_back("/");
    position = 1;
  }
  while (position <= root.size()) {
    std::size_t end = std::min(root.find('/', position), root.size());
    // Empty components from doubled or trailing slashes are dropped, as in
    // `normalized_components`, so the roots "/work/" and "/work" compare alike.
    if (end > position)
      components.emplace_back(root.substr(position, end - position));
    position = end + 1;
  }
  return components;
}

// With `last_word_only` just the final word is tested: for "head -n 5 notes.txt" that is
// "notes.txt".
struct CheckedCommand {
  std::string_view name;
  bool last_word_only;
};

constexpr std::array<CheckedCommand, 18> kCheckedCommands = {{
    {"cat", true},
    {"less", true},
    {"more", true},
    {"head", true},
    {"tail", true},
    {"grep", false},
    {"rm", false},
    {"cp", false},
    {"mv", false},
    {"touch", false},
    {"echo", false},
    {"ls", true},
    {"find", false},
    {"sed", false},
    {"awk", false},
    {"tar", false},
    {"zip", false},
    {"unzip", false},
}};

// Words as a shell would roughly see them: quotes group and are dropped, nothing else is interpreted.
std::vector<std::string> split_words(std::string_view piece) {
  std::vector<std::string> words;
  std::string word;
  bool in_single = false;
  bool in_double = false;
  for (char c : piece) {
    // A blank inside quotes stays in its word, so cat "my notes.txt" gives two words. An empty
    // pair of quotes gives none.
    if ((c == ' ' || c == '\t') && !in_single && !in_double) {
      if (!word.empty())
        words.push_back(std::move(word));
      word.clear();
    } else if (c == '"' && !in_single) {
      in_double = !in_double;
    } else if (c == '\'' && !in_double) {
      in_single = !in_single;
    } else {
      word += c;
    }
  }
  if (!word.empty())
    words.push_back(std::move(word));
  return words;
}

} // namespace

Result<std::string> is_path_inside(std::string_view root, std::string_view path) {
  std::string candidate =
      !path.empty() && path.front() == '/' ? std::string(path) : std::string(root) + "/" + std::string(path);
  auto kept = normalized_components(candidate);
  auto base = root_components(root);
  // Whole components are compared, so "/work2/a" is not inside "/work". Under that root
  // "a/../../x" becomes "/work/a/../../x" and then {"/", "x"}, which differs from {"/", "work"} at
  // the second component.
  bool inside = kept.size() >= base.size() && std::equal(base.begin(), base.end(), kept.begin());
  if (!inside)
    return fail("Path '{}' is outside the workspace root '{}'", path, root);
  return join_components(kept);
}

Result<void> validate_command_paths(std::string_view root, std::string_view command) {
  std::size_t position = 0;
  while (position <= command.size()) {
    std::size_t end = std::min(command.find('|', position), command.size());
    std::string_view piece = trim_unicode_space(command.substr(position, end - position));
    position = end + 1;
    auto words = split_words(piece);
    // An empty piece, as between the two signs of "||", is skipped here; `words.front()` and
    // `words.size() - 1` below rely on that.
    if (words.empty())
      continue;
    std::string_view first = words.front();
    // The table holds bare lower-case names, so "/bin/CAT" has to become "cat" before the look-up.
    if (auto slash = first.rfind('/'); slash != std::string_view::npos)
      first.remove_prefix(slash + 1);
    std::string name = ascii_lowercase(first);
    auto row = std::find_if(kCheckedCommands.begin(), kCheckedCommands.end(),
                            [&](const CheckedCommand& checked) { return checked.name == name; });
    if (row == kCheckedCommands.end())
      continue;
    // Word 0 is the command and grep's word 1 is taken as its pattern, so its paths start at 2. A
    // start past the last word leaves the loop nothing to do.
    std::size_t from = row->last_word_only ? words.size() - 1 : (name == "grep" ? 2 : 1);
    for (std::size_t i = from; i < words.size(); ++i) {
      const std::string& word = words[i];
      if (word.starts_with('$') || word.starts_with('-') || word.starts_with('~') ||
          word.find('=') != std::string::npos)
        continue;
      if (auto inside = is_path_inside(root, word); !inside)
        return fail("Command '{}' argument '{}' is outside workspace: {}", name, word, inside.error().message);
    }
  }
  return {};
}

} // namespace morvane::commands::remote_router
