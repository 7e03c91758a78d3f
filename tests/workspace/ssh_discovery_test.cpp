// The commands of the SSH profile form: host and key discovery on a fixture home (the hosts agreeing with OpenSSH's
// own reading of the file), the one-off connection test and folder listing against a real sshd, and the prewarm.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "settings/workspace_profiles.hpp"
#include "support/captured_log.hpp"
#include "support/files.hpp"
#include "support/programs.hpp"
#include "support/scoped_env.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_app.hpp"
#include "support/temp_folder.hpp"
#include "workspace/pool.hpp"
#include "workspace/ssh_discovery.hpp"

namespace {

namespace fs = std::filesystem;
namespace discovery = morvane::commands::ssh_discovery;
namespace profiles = morvane::user_settings::workspace_profiles;
using morvane::test_support::CapturedLog;
using morvane::test_support::read_file;
using morvane::test_support::run_program;
using morvane::test_support::ScopedEnv;
using morvane::test_support::SshServer;
using morvane::test_support::TempApp;
using morvane::test_support::TempFolder;
using morvane::test_support::write_file;

// The keyword matches whatever its letter case, must be whole, and must be followed by a blank:
// "Hostx prod" and "HostName a" merely begin with it. Blanks around the value are dropped, so
// "host\tprod web " gives "prod web". "Host=prod" gives nothing here although OpenSSH takes that
// form, which is why the alias eqline is absent from the hosts expected further down.
TEST(StripKeyword, TakesTheValueAfterTheKeywordAndOneBlank) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Host prod", "prod"},        {"host\tprod web ", "prod web"}, {"HOST  Prod", "Prod"},
      {"Host=prod", std::nullopt},  {"Hostx prod", std::nullopt},    {"Host", std::nullopt},
      {"HostName a", std::nullopt},
  };
  for (const auto& [line, value] : cases)
    EXPECT_EQ(discovery::strip_keyword(line, "Host"), value) << line;
}

// A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
// is added and the word is opened again. $HOME stays as text because it never stands outside
// quotes.
TEST(ShellQuote, OneWordWhateverTheText) {
  EXPECT_EQ(discovery::shell_quote(""), "''");
  EXPECT_EQ(discovery::shell_quote("it's $HOME"), "'it'\\''s $HOME'");
}

// The member order matters: home is built from root, and home_env takes its C string from home.
// Neither the home folder nor its .ssh is created here, so a test that does not create them sees a
// user without any SSH files.
class DiscoveryTest : public ::testing::Test {
protected:
  TempFolder root{"morvane-discovery"};
  fs::path home = root.path() / "home";
  ScopedEnv home_env{"HOME", home.c_str()};
  fs::path ssh() const { return home / ".ssh"; }
};

// What `ssh -G -F file alias` resolves, by keyword (identity files in order).
std::multimap<std::string, std::string> openssh_resolution(const fs::path& file, const std::string& alias) {
  // With -G ssh prints the settings it would use and makes no connection. Naming a file with -F
  // also keeps the machine's system-wide configuration out of the answer.
  auto result = run_program({"ssh", "-G", "-F", file.string(), alias});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::multimap<std::string, std::string> settings;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    auto space = line.find(' ');
    // Each line is cut at its first space only, so a value that contains spaces stays whole. A
    // line without a space has no value and is left out.
    if (space != std::string::npos)
      settings.emplace(line.substr(0, space), line.substr(space + 1));
  }
  return settings;
}

// Checks the reader in two ways: against aliases and values written out by hand, then against what
// the installed ssh resolves from the same text. The second part needs an ssh program on the
// machine that runs the test.
TEST_F(DiscoveryTest, HostsAsOpenSshResolvesThem) {
  // The text mixes the forms that are easy to misread: a comment that contains Host, several
  // aliases on one line, a carriage return at a line end, a negated pattern, keywords in other
  // letter cases, a tab or an equals sign as separator, a repeated alias, and a final block of
  // patterns that supplies defaults.
  const std::string body = "# a comment naming Host nothing\n"
                           "Host prod web1\n"
                           "  HostName prod.example.internal\n"
                           "  Port 2222\n"
                           "Host web1\r\n"
                           "  User deploy\n"
                           "  IdentityFile ~/.ssh/id_web\n"
                           "Host *.internal !bad.internal\n"
                           "  User internal\n"
                           "Host bad.internal good.internal\n"
                           "  HostName 10.0.0.9\n"
                           "Host staging\n"
                           "  hostname=staging.example\n"
                           "  ProxyJump bastion\n"
                           "host\ttabbed\n"
                           "  USER tabuser\n"
                           "Host=eqline\n"
                           "Host dup\n"
                           "Host dup\n"
                           "Host * ?x [ab]c\n"
                           "  User fallback\n"
                           "  IdentityFile ~/.ssh/id_default\n";
  // Lines our reader takes and OpenSSH refuses (an unknown keyword, a bad port) or follows (Include).
  const std::string extra = "Include included.conf\n"
                            "Hostx nothere\n"
                            "Host badport\n"
                            "  Port notanumber\n";
  fs::create_directories(ssh());
  // The extra lines come first, so badport is the first host found and the indexes used below
  // count from it. Its block ends where the body's first Host line starts.
  write_file(ssh() / "config", extra + body);
  write_file(ssh() / "included.conf", "Host onlyincluded\n  HostName hidden\n");
  auto hosts = discovery::discover_ssh_hosts();
  ASSERT_TRUE(hosts.has_value()) << hosts.error().message;

  std::vector<std::string> aliases;
  for (const auto& host : *hosts)
    aliases.push_back(host.alias);
  // A negated pattern is no pattern character: it is taken as an alias, literally.
  EXPECT_EQ(aliases, (std::vector<std::string>{"badport", "prod", "web1", "web1", "!bad.internal", "bad.internal",
                                               "good.internal", "staging", "tabbed", "dup", "dup"}));
  const std::string id_default = (home / ".ssh/id_default").string();
  // A port that is not a number leaves the field empty and does not make the whole reading fail.
  EXPECT_EQ(hosts->front().port, std::nullopt);
  EXPECT_EQ(hosts->front().host, std::nullopt);
  // Index 2 is the web1 of the line "Host prod web1", yet it takes its key from the later web1
  // block: all blocks that match an alias contribute. The first value wins, so id_web stands
  // before the id_default of the final block, and "~" becomes the test's HOME.
  EXPECT_EQ((*hosts)[2].identity_file, (home / ".ssh/id_web").string());
  // bad.internal matches *.internal but is excluded by the negated pattern on the same line, so
  // its user comes from the final "Host *" block. good.internal on the next line is not excluded
  // and gets the user internal.
  EXPECT_EQ((*hosts)[5].user, "fallback");
  EXPECT_EQ((*hosts)[6].user, "internal");
  EXPECT_EQ((*hosts)[7].proxy_jump, "bastion");
  EXPECT_EQ((*hosts)[8].user, "tabuser");
  // A host without a HostName keeps the field empty; the alias is not copied into it.
  EXPECT_EQ((*hosts)[8].host, std::nullopt);

  // Every value the file sets agrees with OpenSSH's reading of a copy without the lines it would not take.
  const fs::path copy = root.path() / "config.plain";
  write_file(copy, body);
  // OpenSSH takes "~" from the password database and not from HOME, so its paths can point to the
  // real home of the account that runs the test, not to the fixture's.
  const std::string passwd_home = getpwuid(getuid())->pw_dir;
  for (const auto& host : *hosts) {
    // badport is not in the copy at all, and an alias that starts with an exclamation mark exists
    // only in our reading.
    if (host.alias == "badport" || host.alias.starts_with('!'))
      continue;
    auto theirs = openssh_resolution(copy, host.alias);
    auto one = [&](const char* key) { return theirs.find(key) == theirs.end() ? "" : theirs.find(key)->second; };
    // Only fields that our reader filled are compared. ssh -G also prints defaults for what the
    // file leaves out, such as the alias itself as hostname, and an empty field here would wrongly
    // differ from those.
    if (host.host) {
      EXPECT_EQ(*host.host, one("hostname")) << host.alias;
    }
    if (host.port) {
      EXPECT_EQ(std::to_string(*host.port), one("port")) << host.alias;
    }
    if (host.user) {
      EXPECT_EQ(*host.user, one("user")) << host.alias;
    }
    if (host.proxy_jump) {
      EXPECT_EQ(*host.proxy_jump, one("proxyjump")) << host.alias;
    }
    if (host.identity_file) {
      std::string first = one("identityfile");
      // The path may be printed with "~/" or with the account's home already in place, so either
      // start is replaced by the fixture's home: "~/.ssh/id_web" becomes home/.ssh/id_web. The
      // prefix includes its slash because joining a path that still began with one would discard
      // home.
      for (const std::string& prefix : {std::string("~/"), passwd_home + "/"})
        if (first.starts_with(prefix))
          first = (home / first.substr(prefix.size())).string();
      EXPECT_EQ(*host.identity_file, first) << host.alias;
    }
  }
}

TEST_F(DiscoveryTest, KeysByNameSortedAndMissingFoldersEmpty) {
  auto no_hosts = discovery::discover_ssh_hosts();
  auto no_keys = discovery::discover_ssh_keys();
  // A missing .ssh folder is an ordinary state: both calls succeed with an empty list, and no
  // error reaches the form.
  ASSERT_TRUE(no_hosts && no_keys);
  EXPECT_TRUE(no_hosts->empty());
  EXPECT_TRUE(no_keys->empty());

  fs::create_directories(ssh());
  // Every file holds just "x", so what is listed and which type it gets can depend on the name
  // alone. The names cover public halves, files that are no keys, a capitalised name, keys without
  // the id_ start, and an id_ with nothing after it.
  for (const char* name : {"id_rsa", "id_rsa.pub", "known_hosts", "config", "work_ed25519", "deploy_ecdsa_key",
                           "notes.txt", "ID_RSA", "id_foo", "id_dsa", "id_ecdsa_sk", "id_", ".pub"})
    write_file(ssh() / name, "x");
  auto keys = discovery::discover_ssh_keys();
  ASSERT_TRUE(keys.has_value());
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& key : *keys) {
    listed.emplace_back(key.filename, key.key_type);
    EXPECT_EQ(key.path, (ssh() / key.filename).string());
  }
  // The order is by file name. A name counts as a key by its id_ start or by an algorithm inside
  // it, as in deploy_ecdsa_key; an id_ name without a known algorithm is still listed, as Unknown.
  // ID_RSA is left out because the match minds letter case.
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{{"deploy_ecdsa_key", "ECDSA"},
                                                                      {"id_", "Unknown"},
                                                                      {"id_dsa", "DSA"},
                                                                      {"id_ecdsa_sk", "ECDSA"},
                                                                      {"id_foo", "Unknown"},
                                                                      {"id_rsa", "RSA"},
                                                                      {"work_ed25519", "Ed25519"}}));
  // The config now exists and holds only "x", a line without a Host, which gives an empty list as
  // well.
  auto still_no_hosts = discovery::discover_ssh_hosts();
  ASSERT_TRUE(still_no_hosts);
  EXPECT_TRUE(still_no_hosts->empty());
  // The byte 0xff can never occur in UTF-8. One such byte fails the whole reading with an error,
  // where a missing file gives an empty list.
  write_file(ssh() / "config", "Host bad\xff\n");
  auto unreadable = discovery::discover_ssh_hosts();
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().message.starts_with("Failed to read SSH config: ")) << unreadable.error().message;
}

// Runs a real sshd and points HOME at the server's own home, so default keys and known_hosts are
// looked up in the fixture. The server must be declared before home, which is initialised from it.
// The options argument lets derived fixtures start a different server, and its default keeps the
// class constructible without arguments, as TEST_F requires.
class ProbeTest : public ::testing::Test {
protected:
  explicit ProbeTest(SshServer::Options options = {}) : server(std::move(options)) {}

  SshServer server;
  ScopedEnv home{"HOME", server.home().c_str()};
  ScopedEnv data_home{"XDG_DATA_HOME", nullptr};
  fs::path known_hosts() const { return server.ssh_folder() / "known_hosts"; }

  // Without an argument no identity file is named, and the connection test has to find a key by
  // itself under HOME.
  discovery::TestConnectionParams params(std::optional<std::string> key = std::nullopt) const {
    return {"127.0.0.1", server.port(), server.user(), "key", std::move(key)};
  }
};

TEST_F(ProbeTest, ConnectionTestAnswers) {
  auto& log = CapturedLog::of("app_lib::commands::ssh_discovery");
  // A well-formed key without a passphrase that the server was never told about: it loads, so the
  // failure has to come from authentication and not from reading the file.
  auto stranger = server.ssh_folder() / "id_stranger";
  ASSERT_EQ(run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", stranger.string()}).exit_code, 0);
  const std::string at = server.user() + "@127.0.0.1:" + std::to_string(server.port());
  struct Case {
    discovery::TestConnectionParams params;
    bool success;
    std::string message; // the start of the message
    bool measured;
  };
  // The method says password, but the expected answer is still a login with the given RSA key:
  // this field does not change how the test connects.
  auto with_method = params(server.rsa_key().string());
  with_method.auth_method = "password";
  // An empty host is not refused up front here. It fails as a connection attempt and therefore
  // carries a latency, whereas the folder listing rejects a blank host with a message of its own.
  auto no_host = params();
  no_host.host = "";
  // An empty identity file counts as none, so the second case finds id_ed25519 just as the first
  // does. A missing identity file is the one answer without a latency, and its message repeats the
  // path as it was typed, with the "~".
  const Case cases[] = {
      {params(), true, "Connected to " + at + " successfully (key: id_ed25519)", true},
      {params(""), true, "Connected to " + at + " successfully (key: id_ed25519)", true},
      {with_method, true, "Connected to " + at + " successfully (key: id_rsa)", true},
      {params("~/.ssh/id_rsa"), false, "Identity file not found: ~/.ssh/id_rsa", false},
      {params(server.encrypted_key().string()), false, "Connection failed: Failed to load private key", true},
      {params(stranger.string()), false, "Connection failed: Authentication rejected: ", true},
      {no_host, false, "Connection failed: TCP/SSH connection failed: ", true},
  };
  for (const auto& c : cases) {
    auto result = discovery::test_ssh_connection(c.params);
    // A failed connection is still a value, with success set to false and the reason in the
    // message; the error side of the result stays unused in all these cases.
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->success, c.success) << result->message;
    EXPECT_TRUE(result->message.starts_with(c.message)) << result->message;
    EXPECT_EQ(result->latency_ms.has_value(), c.measured) << c.message;
  }
  EXPECT_TRUE(log.contains("ERROR [ssh-test] Failed to load private key: "));
  // The server heard why each connection ended (it logs a disconnect once it has read it).
  for (const char* reason : {"11: test complete", "11: auth failed"}) {
    // The server writes its log on its own time, so each reason is polled for up to 250 times 20
    // ms, five seconds, before the check decides.
    for (int i = 0; i < 250 && server.log_count(reason) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(server.log_count(reason), 1) << server.log();
  }
}

TEST_F(ProbeTest, ConnectionTestKnownHosts) {
  auto& log = CapturedLog::of("app_lib::workspace_executor::remote");
  // First use adds one line for the host; a second test adds nothing.
  ASSERT_TRUE(discovery::test_ssh_connection(params())->success);
  const std::string added = read_file(known_hosts());
  // One line end means one entry: the test tried no second way of writing the same host. The
  // unchanged file after the next connection shows that the entry was recognised.
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
  EXPECT_TRUE(log.contains("[ssh-test] Host 127.0.0.1:")) << ::testing::PrintToString(log.lines());
  ASSERT_TRUE(discovery::test_ssh_connection(params())->success);
  EXPECT_EQ(read_file(known_hosts()), added);

  // Listed with another key: refused, logged, the file unchanged.
  auto other = server.home() / "other";
  ASSERT_EQ(run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other.string()}).exit_code, 0);
  // A public key file reads "type key comment". Cutting at the last space drops the comment and
  // its line end, leaving the two fields that follow the host name in a known_hosts line.
  std::string other_key = read_file(fs::path(other.string() + ".pub"));
  // A host on a port other than 22 is listed as "[host]:port"; without the brackets the entry
  // would not be found, and the server would count as new and not as changed.
  const std::string changed =
      "[127.0.0.1]:" + std::to_string(server.port()) + " " + other_key.substr(0, other_key.rfind(' ')) + "\n";
  // This replaces the whole file, so the wrong key is the only one listed for the host.
  write_file(known_hosts(), changed);
  auto refused = discovery::test_ssh_connection(params());
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->success);
  EXPECT_TRUE(refused->message.starts_with("Connection failed: TCP/SSH connection failed: ")) << refused->message;
  EXPECT_TRUE(log.contains("ERROR [ssh-test] HOST KEY MISMATCH for 127.0.0.1:"));
  EXPECT_EQ(read_file(known_hosts()), changed);
  // The listing makes the same host key check, but reports the refusal as an error and not as a
  // value with success set to false.
  auto listing = discovery::list_remote_directories("127.0.0.1", server.port(), server.user(), std::nullopt, "/");
  ASSERT_FALSE(listing.has_value());
  EXPECT_TRUE(listing.error().message.starts_with("SSH connection failed: ")) << listing.error().message;
}

TEST_F(ProbeTest, FolderListingMatchesWhatWasTyped) {
  const fs::path base = server.workspace() / "tree";
  // The names cover what a remote shell or grep could misread: a quote, a dollar sign, a dot, and
  // a hidden folder that the full listing must not show. alpine.txt shares the prefix "al" with
  // two folders and must be left out because it is a file.
  for (const char* name : {"alpha", "alps", "beta", "it's", "$HOME", "a.b", "axb", ".hidden"})
    fs::create_directories(base / name);
  write_file(base / "alpine.txt", "not a folder");
  const std::string b = base.string();
  struct Case {
    std::string typed;
    std::vector<std::string> folders;
  };
  // The text after the last slash is a prefix and the rest is the folder to list: "tree/al" lists
  // tree and keeps alpha and alps. Repeated slashes and "." in the folder part vanish from the
  // answers. A folder that does not exist gives an empty list, not an error. The last case lists
  // alpha, which has no folders inside.
  const std::vector<Case> cases = {
      {b + "/al", {b + "/alpha", b + "/alps"}},
      {b + "/it'", {b + "/it's"}},
      {b + "/$H", {b + "/$HOME"}},
      // The prefix stays a basic regular expression for grep: "." matches any character.
      {b + "/a.b", {b + "/a.b", b + "/axb"}},
      {b + "//./al", {b + "/alpha", b + "/alps"}},
      {b + "/nothing", {}},
      {b + "/missing/", {}},
      {b + "/", {b + "/$HOME", b + "/a.b", b + "/alpha", b + "/alps", b + "/axb", b + "/beta", b + "/it's"}},
      // A final ".." names no prefix: its parent is listed whole.
      {b + "/alpha/..", {}},
  };
  for (const auto& c : cases) {
    auto listed = discovery::list_remote_directories("127.0.0.1", server.port(), server.user(), std::nullopt, c.typed);
    ASSERT_TRUE(listed.has_value()) << c.typed << ": " << listed.error().message;
    auto sorted = *listed;
    // The comparison is made on a sorted copy, so the test does not depend on the order in which
    // the host lists folders.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, c.folders) << c.typed;
  }
  // Empty typed text lists the root folder, and an empty identity file again counts as none. Only
  // /tmp is looked for, since the rest of the root depends on the machine.
  auto root = discovery::list_remote_directories("127.0.0.1", server.port(), server.user(), "", "");
  ASSERT_TRUE(root.has_value());
  EXPECT_NE(std::find(root->begin(), root->end(), "/tmp"), root->end());

  // Both keys fail with their own message, not with the "SSH connection failed" of a refused host.
  // A path that cannot be used is also worded differently here than in the connection test.
  const std::vector<std::pair<std::optional<std::string>, std::string>> failures = {
      {server.encrypted_key().string(), "Failed to load private key"},
      {"~/.ssh/id_rsa", "Identity file path is invalid: "},
  };
  for (const auto& [key, text] : failures) {
    auto failed = discovery::list_remote_directories("127.0.0.1", server.port(), server.user(), key, b + "/");
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().message.starts_with(text)) << failed.error().message;
  }
  // A host of only blanks counts as missing.
  auto blank = discovery::list_remote_directories(" ", server.port(), server.user(), std::nullopt, "/");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message, "Host and user are required");
}

class ChattyProbe : public ProbeTest {
protected:
  ChattyProbe() : ProbeTest(SshServer::Options{.startup_script = morvane::test_support::kChattyStartupScript}) {}
};

// The lines the host's shell prints before the listing are no folders of it.
TEST_F(ChattyProbe, FolderListingLeavesOutTheHostsStartUpText) {
  const fs::path base = server.workspace() / "tree";
  for (const char* name : {"alpha", "beta"})
    fs::create_directories(base / name);
  auto listed =
      discovery::list_remote_directories("127.0.0.1", server.port(), server.user(), std::nullopt, base.string() + "/");
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  auto sorted = *listed;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{base.string() + "/alpha", base.string() + "/beta"}));
}

// A host whose last stage of the listing writes after the shell has exited: the server reports the exit status
// before the output that is still in the pipe, as it may whenever it reaps the command before reading all of it.
struct LateSedFolder {
  TempFolder bin{"morvane-late-sed"};
  LateSedFolder() {
    write_file(bin.path() / "sed", "#!/bin/sh\nexec 3<&0\n( sleep 0.5; exec /bin/sed \"$@\" <&3 ) &\nexit 0\n");
    // Without the execute permission the lookup by name would pass over this script and run the
    // usual sed.
    fs::permissions(bin.path() / "sed", fs::perms::owner_all);
  }
};

// Bases are built in the order they are listed, so the folder with the sed script exists before
// ProbeTest starts the server with it. As a member of this class it would be built only after the
// server.
class LateOutputProbe : private LateSedFolder, public ProbeTest {
protected:
  LateOutputProbe() : ProbeTest(SshServer::Options{.path_first = bin.path().string()}) {}
};

// The listing must read on until the output ends. If it stopped at the exit status, it would
// return an empty list here, about half a second too early.
TEST_F(LateOutputProbe, FolderListingReadsTheOutputThatFollowsTheExitStatus) {
  const fs::path base = server.workspace() / "tree";
  fs::create_directories(base / "alpha");
  auto listed =
      discovery::list_remote_directories("127.0.0.1", server.port(), server.user(), std::nullopt, base.string() + "/");
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_EQ(*listed, (std::vector<std::string>{base.string() + "/alpha"}));
}

TEST_F(ProbeTest, PrewarmAnswers) {
  auto& log = CapturedLog::of("app_lib::commands::ssh_discovery", morvane::logger::Level::Warn);
  TempApp app;
  morvane::workspace_executor::ExecutorPool pool;
  // The type and key go into the path so that the three profiles have different paths. The id of
  // the inserted profile is returned, and a failed insert throws at value().
  auto add = [&](const std::string& type, const std::string& key) {
    profiles::WorkspaceProfile profile;
    profile.path = "/projects/" + type + key;
    profile.name = "p";
    profile.type = type;
    profile.remote_host = "127.0.0.1";
    profile.remote_port = server.port();
    profile.remote_user = server.user();
    profile.remote_working_dir = server.workspace().string();
    if (!key.empty())
      profile.remote_identity_file = key;
    return profiles::insert_profile(app.app, profile).value();
  };
  auto stranger = server.ssh_folder() / "id_stranger";
  ASSERT_EQ(run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", stranger.string()}).exit_code, 0);
  const auto remote = add("remote", "");
  const auto local = add("local", "");
  const auto refused = add("remote", stranger.string());

  struct Case {
    std::int32_t id;
    bool success, already;
    std::optional<std::string> os;
    std::string message;
  };
  // The order matters, as all cases share one pool: the fourth connects and leaves its executor
  // there, and the fifth finds it. An unknown id, a local profile and a rejected login are all
  // values with success set to false, not errors.
  const Case cases[] = {
      {9999, false, false, std::nullopt, "Workspace profile not found"},
      {local, false, false, std::nullopt, "Not a remote profile"},
      {refused, false, false, std::nullopt, "SSH authentication was rejected by the server. Check your credentials."},
      {remote, true, false, "linux", "Connected and ready"},
      {remote, true, true, "linux", "Already connected"},
  };
  for (const auto& c : cases) {
    auto result = discovery::prewarm_remote_executor(app.app, pool, c.id);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->success, c.success) << c.message;
    EXPECT_EQ(result->already_connected, c.already) << c.message;
    EXPECT_EQ(result->os, c.os) << c.message;
    EXPECT_EQ(result->message, c.message);
  }
  EXPECT_FALSE(pool.get_cached(local));
  // Only the rejected login logs a warning; the unknown id and the local profile are answered
  // without one.
  EXPECT_EQ(log.matching("[prewarm] Failed to connect to remote profile").size(), 1u)
      << ::testing::PrintToString(log.lines());
  // A stopped server does not change the answer for a pooled executor.
  server.stop();
  // With the server gone a new connection could not succeed, so this answer can only come from the
  // pool.
  EXPECT_EQ(discovery::prewarm_remote_executor(app.app, pool, remote)->message, "Already connected");
  morvane::workspace_executor::pool::close_all(pool);
}

} // namespace
