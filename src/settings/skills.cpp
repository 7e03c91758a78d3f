/*
 * Scans project and user folders for subfolders with a SKILL.md, parses the header of each file,
 * and keeps one entry per skill name in a SkillSet. The set holds metadata and paths but not the
 * body, so activation reads the file again and shows an edited body without a reload, while a
 * changed name or description needs one. The command functions at the end work inside the
 * registry's `locked` call: listing rescans every time, activation only when the set is empty.
 * Text for the model is built by activate_skill_content and format_skills_catalog_xml.
 */
#include "settings/skills.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/regular_file.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "logging/log.hpp"
#include "settings/settings_dir.hpp"

namespace morvane::commands::skills {

namespace {
constexpr std::string_view kTarget = "app_lib::commands::skills::registry";

// Lines split at line feeds, a carriage return before a line feed dropped, a leading byte-order mark ignored.
std::vector<std::string_view> split_lines(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    text.remove_prefix(3);
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The "<=" lets a text ending in a line feed yield a last empty line: "a\n" gives "a" and "".
  // Empty text gives one empty line. The views point into `text`, which must outlive them.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Just these four spellings start a block; another one, such as ">+", is taken as an ordinary
// value.
bool is_block_marker(std::string_view value) {
  return value == ">" || value == "|" || value == ">-" || value == "|-";
}

// Quoted values lose their outer quotes and keep any " #" inside, with no escapes decoded. In
// unquoted ones a comment needs a space before its mark: "C# tips # draft" becomes "C# tips". The
// size test keeps a lone quote character from matching itself.
std::string unquote_or_cut(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front())
    return std::string(value.substr(1, value.size() - 2));
  if (auto comment = value.find(" #"); comment != std::string_view::npos)
    value = trim_ascii_space(value.substr(0, comment));
  return std::string(value);
}

// A skill file is a short Markdown text; a larger one, or anything but a regular file (a FIFO would block the
// reader, a device would never end), is refused.
constexpr std::uint64_t kMaxSkillBytes = 10'000'000;

std::optional<std::string> read_whole(const std::filesystem::path& path, std::string& error) {
  auto text = regular_file::read(path, kMaxSkillBytes);
  if (!text) {
    error = text.error().message;
    return std::nullopt;
  }
  return std::move(*text);
}
} // namespace

namespace parse {

// The first later "---" line closes the header, so further ones stay in the body. For example,
// "---\nname: a\n---\n\nHi\n" gives the header "name: a" and the body "Hi". Without a closing line
// there is no frontmatter at all.
std::optional<std::pair<std::string, std::string>> split_frontmatter(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.empty() || trim_ascii_space(lines[0]) != "---")
    return std::nullopt;
  for (std::size_t close = 1; close < lines.size(); ++close) {
    if (trim_ascii_space(lines[close]) != "---")
      continue;
    std::string header;
    for (std::size_t i = 1; i < close; ++i) {
      if (i > 1)
        header += '\n';
      header += lines[i];
    }
    std::string body;
    for (std::size_t i = close + 1; i < lines.size(); ++i) {
      if (i > close + 1)
        body += '\n';
      body += lines[i];
    }
    return std::pair{std::move(header), std::string(trim_ascii_space(body))};
  }
  return std::nullopt;
}

// Reads a small part of YAML: unindented "key: value" lines and block values. Other lines are
// skipped rather than refused, and when a key is repeated the last one wins.
Frontmatter parse_frontmatter(std::string_view header) {
  Frontmatter found;
  auto lines = split_lines(header);
  std::size_t i = 0;
  while (i < lines.size()) {
    std::string_view raw = lines[i++];
    std::string_view line = trim_ascii_space(raw);
    // Nested keys are indented and must not pass for top-level ones. The empty test comes first
    // because raw.front() needs at least one character.
    if (line.empty() || line.front() == '#' || is_ascii_space(raw.front()))
      continue;
    // Splitting at the first colon lets values contain more of them: "description: Use when:
    // testing" keeps "Use when: testing".
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
      continue;
    std::string_view key = trim_ascii_space(line.substr(0, colon));
    std::string_view value = trim_ascii_space(line.substr(colon + 1));
    std::string text;
    if (is_block_marker(value)) {
      // Folded and literal blocks are treated alike: lines lose their indentation and are joined
      // by line feeds, so "a", an empty line and "b" give "a\n\nb". The block stops at the first
      // unindented, non-empty line, and `i` stays there so that the outer loop reads it as the
      // next key. Blocks of unused keys are consumed here as well.
      while (i < lines.size() && (lines[i].empty() || lines[i].front() == ' ' || lines[i].front() == '\t')) {
        if (lines[i].empty()) {
          text += '\n';
        } else {
          if (!text.empty())
            text += '\n';
          text += trim_ascii_space(lines[i]);
        }
        ++i;
      }
    } else {
      text = unquote_or_cut(value);
    }
    if (key == "name")
      found.name = std::move(text);
    else if (key == "description")
      found.description = std::move(text);
  }
  return found;
}

// A description that is missing or blank rejects the skill, whereas a missing or blank name falls
// back to the folder name.
std::optional<ParsedSkill> parse_skill_md(std::string_view text, std::string_view folder_name) {
  auto split = split_frontmatter(text);
  if (!split)
    return std::nullopt;
  auto header = parse_frontmatter(split->first);
  if (!header.description || trim_ascii_space(*header.description).empty())
    return std::nullopt;
  ParsedSkill skill;
  std::string_view name = header.name ? trim_ascii_space(*header.name) : std::string_view{};
  skill.name = name.empty() ? std::string(folder_name) : std::string(name);
  skill.description = std::move(*header.description);
  skill.body = std::move(split->second);
  return skill;
}

// Text without frontmatter counts wholly as body. Activation can meet this when the file was
// changed after the scan.
std::string skill_body(std::string_view text) {
  if (auto split = split_frontmatter(text))
    return std::move(split->second);
  return std::string(trim_ascii_space(text));
}

} // namespace parse

namespace registry {

namespace {
// A lower precedence wins a name clash. Project folders use 0 to 2 and user folders 10 to 13, so a
// project skill beats a user skill of the same name.
struct Source {
  std::filesystem::path folder;
  const char* label;
  int precedence;
};

// A missing or blank workspace path leaves just the user folders. USERPROFILE is consulted only
// when HOME is unset.
std::vector<Source> sources_for(std::optional<std::string_view> workspace_path) {
  std::vector<Source> sources;
  if (workspace_path) {
    std::string_view workspace = trim_ascii_space(*workspace_path);
    if (!workspace.empty()) {
      const std::filesystem::path root(workspace);
      sources.push_back({root / ".agents" / "skills", "project.agents", 0});
      sources.push_back({root / ".claude" / "skills", "project.claude", 1});
      sources.push_back({root / ".github" / "skills", "project.github", 2});
    }
  }
  const char* home = std::getenv("HOME");
  if (!home)
    home = std::getenv("USERPROFILE");
  if (home) {
    const std::filesystem::path root(home);
    sources.push_back({root / ".agents" / "skills", "user.agents", 10});
    sources.push_back({root / ".claude" / "skills", "user.claude", 11});
    sources.push_back({root / ".copilot" / "skills", "user.copilot", 12});
    sources.push_back({root / ".codex" / "skills", "user.codex", 13});
  }
  return sources;
}

constexpr std::size_t kMaxResources = 80;
} // namespace

// Clearing the entries invalidates pointers handed out by find. Folders or files that cannot be
// read are skipped, so one bad skill does not stop the scan.
void SkillSet::reload(std::optional<std::string_view> workspace_path) {
  entries_.clear();
  for (const auto& source : sources_for(workspace_path)) {
    std::error_code error;
    if (!std::filesystem::is_directory(source.folder, error))
      continue;
    std::filesystem::directory_iterator it(source.folder, error);
    if (error) {
      logger::debug(kTarget, "[Skills] Cannot read {}: {}", source.folder.string(), error.message());
      continue;
    }
    // The error_code form of increment reports failure without throwing; the loop then ends and
    // the entries found so far are kept.
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
      const auto folder = it->path();
      const std::string folder_name = folder.filename().string();
      std::error_code ignored;
      // is_directory follows links, so a linked skill folder is accepted. The name must be valid
      // UTF-8 because it can become the skill's name.
      if (!std::filesystem::is_directory(folder, ignored) || folder_name.empty() || folder_name.front() == '.' ||
          !utf8_valid(folder_name))
        continue;
      const auto file = folder / "SKILL.md";
      if (!std::filesystem::is_regular_file(file, ignored))
        continue;
      std::string read_error;
      auto text = read_whole(file, read_error);
      if (!text) {
        logger::warn(kTarget, "[Skills] Failed to read {}: {}", file.string(), read_error);
        continue;
      }
      auto parsed = parse::parse_skill_md(*text, folder_name);
      if (!parsed) {
        logger::warn(kTarget, "[Skills] Skipping {} — missing/invalid description", file.string());
        continue;
      }
      Entry entry{SkillInfo{parsed->name, parsed->description, file.string(), folder.string(), source.label},
                  source.precedence};
      // Comparing numbers makes the result independent of the order in which sources are visited:
      // "lint" from project.claude (1) stays over one from user.claude (11). Equal numbers mean
      // two folders of one source share a name; the first one met stays, and directory order is
      // unspecified.
      auto existing = entries_.find(entry.info.name);
      if (existing == entries_.end()) {
        entries_.emplace(entry.info.name, std::move(entry));
      } else if (existing->second.precedence <= entry.precedence) {
        logger::warn(kTarget, "[Skills] Shadowed '{}' from {} ({}) — keeping {} ({})", entry.info.name,
                     entry.info.source, entry.info.location, existing->second.info.source,
                     existing->second.info.location);
      } else {
        logger::warn(kTarget, "[Skills] Replacing '{}' from {} with higher-precedence {} ({})", entry.info.name,
                     existing->second.info.source, entry.info.source, entry.info.location);
        existing->second = std::move(entry);
      }
    }
  }
}

std::vector<SkillInfo> SkillSet::list() const {
  std::vector<SkillInfo> skills;
  skills.reserve(entries_.size());
  for (const auto& [name, entry] : entries_)
    skills.push_back(entry.info);
  return skills;
}

// The pointer leads into the set and is valid until the next reload, so use it while the set is
// still locked.
const SkillInfo* SkillSet::find(std::string_view name) const {
  auto found = entries_.find(name);
  return found == entries_.end() ? nullptr : &found->second.info;
}

// Each input character is handled once, so the ampersands written here are not escaped again.
// Single quotes pass unchanged, which means attribute values must stand in double quotes.
std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

Result<std::string> activate_skill_content(const SkillSet& skills, std::string_view name) {
  const SkillInfo* skill = skills.find(name);
  if (!skill)
    return fail("Unknown skill: '{}'. Call list_skills to see available skills.", name);
  std::string read_error;
  auto text = read_whole(skill->location, read_error);
  if (!text)
    return fail("Failed to read {}: {}", skill->location, read_error);

  const std::filesystem::path base(skill->base_dir);
  std::vector<std::string> files;
  for (const char* folder : {"scripts", "references", "assets"}) {
    std::error_code error;
    // The cap covers the three folders together: once 80 files are listed, the remaining folders
    // are skipped. Only files directly inside a folder are listed, not those in its subfolders.
    if (files.size() >= kMaxResources || !std::filesystem::is_directory(base / folder, error))
      continue;
    for (std::filesystem::directory_iterator it(base / folder, error), end; !error && it != end; it.increment(error)) {
      std::error_code ignored;
      if (!std::filesystem::is_regular_file(it->path(), ignored))
        continue;
      std::string relative = it->path().lexically_relative(base).generic_string();
      std::replace(relative.begin(), relative.end(), '\\', '/');
      files.push_back(std::move(relative));
      if (files.size() >= kMaxResources)
        break;
    }
  }
  // A list that reached the cap stays in the order found, folder by folder.
  if (files.size() < kMaxResources)
    std::sort(files.begin(), files.end());

  std::string out = "<skill_content name=\"" + escape_xml(skill->name) + "\">\n";
  out += parse::skill_body(*text);
  out += "\n\nSkill directory: " + skill->base_dir + "\n";
  out += "Relative paths in this skill are relative to the skill directory.\n";
  if (!files.empty()) {
    out += "<skill_resources>\n";
    for (const auto& file : files)
      out += "  <file>" + escape_xml(file) + "</file>\n";
    out += "</skill_resources>\n";
  }
  out += "</skill_content>";
  return out;
}

// Takes the list by value so that sorting leaves the caller's copy alone. No skills gives an empty
// string instead of an empty element.
std::string format_skills_catalog_xml(std::vector<SkillInfo> skills) {
  if (skills.empty())
    return {};
  std::sort(skills.begin(), skills.end(), [](const SkillInfo& a, const SkillInfo& b) { return a.name < b.name; });
  std::string out = "<available_skills>\n";
  for (const auto& skill : skills) {
    out += "  <skill>\n";
    out += "    <name>" + escape_xml(skill.name) + "</name>\n";
    out += "    <description>" + escape_xml(skill.description) + "</description>\n";
    out += "    <location>" + escape_xml(skill.location) + "</location>\n";
    out += "  </skill>\n";
  }
  out += "</available_skills>";
  return out;
}

} // namespace registry

namespace {
tl::unexpected<Error> not_initialized() {
  return fail("SkillRegistry state not initialized");
}
} // namespace

Result<std::vector<registry::SkillInfo>> list_skills(registry::SkillRegistry* skills,
                                                     std::optional<std::string> workspace_path) {
  if (!skills)
    return not_initialized();
  // Reload and copy happen in one `locked` call, so the returned list matches the scan just made.
  return skills->locked([&](registry::SkillSet& set) {
    set.reload(workspace_path);
    return set.list();
  });
}

Result<std::vector<registry::SkillInfo>> reload_skills(registry::SkillRegistry* skills,
                                                       std::optional<std::string> workspace_path) {
  return list_skills(skills, std::move(workspace_path));
}

Result<std::string> activate_skill_command(registry::SkillRegistry* skills, const std::string& name,
                                           std::optional<std::string> workspace_path) {
  if (!skills)
    return not_initialized();
  return skills->locked([&](registry::SkillSet& set) {
    // `workspace_path` matters only while the set is empty; otherwise the name is looked up among
    // the skills of the last reload.
    if (set.empty())
      set.reload(workspace_path);
    return registry::activate_skill_content(set, name);
  });
}

} // namespace morvane::commands::skills
