// The known-hosts file as OpenSSH reads it, checked against lines made by OpenSSH's own tools (ssh-keyscan,
// ssh-keygen -H) for a real server.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "support/files.hpp"
#include "support/programs.hpp"
#include "support/scoped_env.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_folder.hpp"
#include "workspace/known_hosts.hpp"

namespace {

namespace remote = morvane::workspace_executor::remote;
using morvane::test_support::run_program;
using morvane::test_support::SshServer;
using morvane::test_support::TempFolder;
using remote::HostKeyVerdict;

// The tests share one real server. Its port and host keys supply the text of nearly every
// known-hosts line judged here, and blob() turns those same keys into the raw form that the judge
// takes. Most tests pass made-up file text through judge(), while the last one goes through
// check_server_key, which reads and writes a real file.
class KnownHosts : public ::testing::Test {
protected:
  // Runs once before the first test of the suite, so the port and the host keys stay the same for
  // all of them. blob(), keyscan() and judge() use server_ and need this to have run.
  static void SetUpTestSuite() { server_ = new SshServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // The key text is a type name, a space and base64: for "ssh-ed25519 AAAA..." the space is at 11
  // and decoding starts at 12. The type name is left off, since the judge is given the decoded key
  // alone.
  static std::string blob(std::string_view type) {
    std::string key = server_->host_key(type);
    return *morvane::base64_decode(key.substr(key.find(' ') + 1));
  }
  static std::string keyscan() {
    auto scanned = run_program({"ssh-keyscan", "-p", std::to_string(server_->port()), "127.0.0.1"});
    EXPECT_EQ(scanned.exit_code, 0) << scanned.err;
    return scanned.out;
  }
  // Port 0 stands for the server's own port, so a test names a port only when it wants a different
  // one. The host is the same address that keyscan() asks for.
  static HostKeyVerdict judge(const std::string& text, std::string_view type, std::uint16_t port = 0) {
    return remote::judge_host_key(text, "127.0.0.1", port ? port : server_->port(), blob(type));
  }

  static SshServer* server_;
};

SshServer* KnownHosts::server_ = nullptr;

TEST_F(KnownHosts, LinesFromKeyscanPlainAndHashedKnowEveryKeyOfTheServer) {
  TempFolder folder;
  // Scanned once and kept, so that the plain and the hashed text describe the same keys.
  const std::string plain = keyscan();
  const auto file = folder.path() / "known_hosts";
  morvane::test_support::write_file(file, plain);
  // ssh-keygen -H rewrites the file in place, which is why the same path is read again below.
  auto hashing = run_program({"ssh-keygen", "-H", "-f", file.string()});
  ASSERT_EQ(hashing.exit_code, 0) << hashing.err;
  const std::string hashed = morvane::test_support::read_file(file);
  // These two checks show that the hashing took place. Without them the second round of the loop
  // could judge plain names again and still pass.
  ASSERT_NE(hashed.find("|1|"), std::string::npos);
  ASSERT_EQ(hashed.find("127.0.0.1"), std::string::npos);
  for (const auto& text : {plain, hashed}) {
    for (const char* type : {"ed25519", "rsa", "ecdsa"})
      EXPECT_EQ(judge(text, type), HostKeyVerdict::known) << type << " in\n" << text;
    // Listed for another port only: not known there.
    EXPECT_EQ(judge(text, "ed25519", static_cast<std::uint16_t>(server_->port() + 1)), HostKeyVerdict::unknown);
  }
}

TEST_F(KnownHosts, EveryLineForTheHostCountsAndAnyOtherKeyIsAMismatch) {
  // The bracket form is how a host on a port other than 22 is written, and it has to agree with
  // the port that judge() passes by default.
  const std::string name = "[127.0.0.1]:" + std::to_string(server_->port());
  const std::string ecdsa_only = name + " " + server_->host_key("ecdsa") + "\n";
  // The host is listed, but with a key of another type. That is a mismatch and not unknown, so the
  // caller can't take it for a first use.
  EXPECT_EQ(judge(ecdsa_only, "ed25519"), HostKeyVerdict::mismatch);
  // The ed25519 key on a later line than the ecdsa one is still found.
  EXPECT_EQ(judge(ecdsa_only + name + " " + server_->host_key("ed25519") + " a comment\n", "ed25519"),
            HostKeyVerdict::known);
  // A revoked key is refused even where another line lists it.
  const std::string revoked = "@revoked " + name + " " + server_->host_key("ed25519") + "\n";
  // The good line comes after the revoked one, so a judge that let a later match win would answer
  // known here.
  EXPECT_EQ(judge(revoked + name + " " + server_->host_key("ed25519") + "\n", "ed25519"), HostKeyVerdict::revoked);
  // A revoked line for another key does not make the host listed.
  EXPECT_EQ(judge("@revoked " + name + " " + server_->host_key("rsa") + "\n", "ed25519"), HostKeyVerdict::unknown);
  // Certificate-authority lines vouch for nothing here.
  EXPECT_EQ(judge("@cert-authority " + name + " " + server_->host_key("ed25519") + "\n", "ed25519"),
            HostKeyVerdict::unknown);
}

TEST_F(KnownHosts, HostPatterns) {
  // The leading space lets the key be glued straight onto a host field. All the lines that carry a
  // key carry this one, so their verdicts depend on the host field and the port alone.
  const std::string key = " " + server_->host_key("ed25519") + "\n";
  const std::string ed = blob("ed25519");
  struct Case {
    std::string line;
    const char* host;
    std::uint16_t port;
    HostKeyVerdict verdict;
  };
  // A negated pattern beats a matching one in the same list: "*.example.com,!bad.example.com"
  // matches bad.example.com by its first part, yet the verdict is unknown. Lines with a missing or
  // unreadable key give unknown too, not a mismatch, even though they name the host.
  const Case cases[] = {
      {"build.example.com" + key, "build.example.com", 22, HostKeyVerdict::known},
      {"BUILD.Example.com" + key, "build.EXAMPLE.com", 22, HostKeyVerdict::known},
      // A bare name stands for port 22 only.
      {"build.example.com" + key, "build.example.com", 2222, HostKeyVerdict::unknown},
      {"[build.example.com]:2222" + key, "build.example.com", 2222, HostKeyVerdict::known},
      {"[build.example.com]:2222" + key, "build.example.com", 22, HostKeyVerdict::unknown},
      {"other,10.0.0.7" + key, "10.0.0.7", 22, HostKeyVerdict::known},
      {"*.example.com" + key, "build.example.com", 22, HostKeyVerdict::known},
      {"*.example.com,!bad.example.com" + key, "bad.example.com", 22, HostKeyVerdict::unknown},
      {"10.0.0.?" + key, "10.0.0.7", 22, HostKeyVerdict::known},
      {"[*.example.com]:*" + key, "build.example.com", 2200, HostKeyVerdict::known},
      {"build.example.com ssh-ed25519 not-base64\n", "build.example.com", 22, HostKeyVerdict::unknown},
      {"build.example.com ssh-foo AAAA\n", "build.example.com", 22, HostKeyVerdict::unknown},
      {"build.example.com\n", "build.example.com", 22, HostKeyVerdict::unknown},
      {"# build.example.com" + key, "build.example.com", 22, HostKeyVerdict::unknown},
  };
  for (const auto& c : cases)
    EXPECT_EQ(remote::judge_host_key(c.line, c.host, c.port, ed), c.verdict) << c.line << c.host << ":" << c.port;
}

TEST_F(KnownHosts, FirstUseAppendsALineThatTheNextCheckFinds) {
  TempFolder home;
  // check_server_key finds its file through HOME, so this keeps the test away from the known-hosts
  // file of whoever runs it.
  morvane::test_support::ScopedEnv env("HOME", home.path().c_str());
  const auto file = home.path() / ".ssh" / "known_hosts";
  const std::string ed = blob("ed25519");
  // line_start holds what must be written for the host: the name in lower case, with brackets and
  // port only when the port is not 22.
  struct Case {
    const char* host;
    std::uint16_t port;
    const char* line_start;
  };
  const Case cases[] = {{"Build.Example.com", 22, "build.example.com ssh-ed25519 "},
                        {"127.0.0.1", 2200, "[127.0.0.1]:2200 ssh-ed25519 "}};
  for (const auto& c : cases) {
    // An unterminated last line is ended first.
    morvane::test_support::write_file(file, "# kept");
    EXPECT_TRUE(remote::check_server_key(c.host, c.port, "ssh-ed25519", ed));
    // substr(12) drops "ssh-ed25519 ", eleven letters and a space, because line_start already ends
    // with it.
    EXPECT_EQ(morvane::test_support::read_file(file),
              "# kept\n" + std::string(c.line_start) + server_->host_key("ed25519").substr(12) + "\n");
    // The same key again must be accepted through the line just written. A wrongly formed line
    // would show up here as a refusal or as a second line in the file.
    EXPECT_TRUE(remote::check_server_key(c.host, c.port, "ssh-ed25519", ed));
    // Another key for the now listed host is refused and changes nothing.
    const std::string before = morvane::test_support::read_file(file);
    // The file now lists the host with its ed25519 key alone, so the rsa key is a mismatch, not a
    // first use.
    EXPECT_FALSE(remote::check_server_key(c.host, c.port, "ssh-rsa", blob("rsa")));
    EXPECT_EQ(morvane::test_support::read_file(file), before);
  }
}

} // namespace
