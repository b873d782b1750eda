// Files the agent writes: replaced whole, with their exact owner and mode, and left alone when
// they already are what they should be.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "host.hpp"

namespace drovanel::agent {
namespace {

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/agent-host-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static struct stat statOf(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st;
  }
  std::string dir_;
  Owner me_{::getuid(), ::getgid()};
};

TEST_F(Files, WrittenWithModeAndOnlyWhenSomethingDiffers) {
  std::string path = dir_ + "/relay_passwd";
  auto r = writeFileAtomic(path, "[relay]:587 u:p\n", 0600, me_);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(readFile(path).value_or(""), "[relay]:587 u:p\n");
  EXPECT_EQ(statOf(path).st_mode & 07777, 0600u);
  auto inode = statOf(path).st_ino;

  // Same content, owner and mode: nothing is written.
  r = writeFileAtomic(path, "[relay]:587 u:p\n", 0600, me_);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_EQ(statOf(path).st_ino, inode);

  // A wrong mode alone is corrected, by a new file put in place.
  ::chmod(path.c_str(), 0644);
  r = writeFileAtomic(path, "[relay]:587 u:p\n", 0600, me_);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(statOf(path).st_mode & 07777, 0600u);

  // No temporary file is left behind.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(Files, WriteIntoAMissingDirectoryFailsCleanly) {
  auto r = writeFileAtomic(dir_ + "/no/such/file", "x", 0644, me_);
  EXPECT_FALSE(r.ok());
}

TEST_F(Files, DirectoriesGetTheirModeCorrected) {
  std::string d = dir_ + "/vmail";
  auto r = ensureDirectory(d, 0750, me_);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(statOf(d).st_mode & 07777, 0750u);
  r = ensureDirectory(d, 0750, me_);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  ::chmod(d.c_str(), 0777);
  r = ensureDirectory(d, 0750, me_);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(statOf(d).st_mode & 07777, 0750u);
  ASSERT_TRUE(writeFileAtomic(dir_ + "/file", "", 0644, me_).ok());
  EXPECT_FALSE(ensureDirectory(dir_ + "/file", 0750, me_).ok());
}

TEST(Commands, FailureCarriesTheToolsErrorText) {
  auto r = run({"sh", "-c", "echo 'postmap: fatal: bad' >&2; exit 3"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "sh failed (exit status 3): postmap: fatal: bad");
  // A tool that explains itself on standard output only, or on both.
  r = run({"sh", "-c", "echo 'newaliases: cannot open /etc/aliases'; echo 'giving up' >&2; exit 1"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "sh failed (exit status 1):\nnewaliases: cannot open /etc/aliases\ngiving up");
  auto ok = runWithEnv({"X_AGENT_TEST=42"}, {"sh", "-c", "echo $X_AGENT_TEST"});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->out, "42\n");
}

class FakeTool : public Files {
 protected:
  // A program of that name first on PATH, with the shell text as its body.
  void tool(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    ASSERT_TRUE(writeFileAtomic(path, "#!/bin/sh\n" + body + "\n", 0755, me_).ok());
  }
  std::vector<std::string> env() const { return {"PATH=" + dir_ + ":/usr/sbin:/usr/bin:/sbin:/bin", "X_AGENT_TEST=1"}; }
};

// apt-get writes dpkg's and the maintainer scripts' output on standard output and only its own
// summary on standard error: the error names apt-get itself (not a wrapper) and shows both,
// in the order they were written.
TEST_F(FakeTool, AnInstallFailureShowsTheScriptsOutputInOrder) {
  tool("apt-get",
       "echo 'Setting up dovecot-core (1:2.3.19) ...'\n"
       "echo 'Job for dovecot.service failed: ssl_cert: Cannot open file /etc/dovecot/private/dovecot.pem' >&2\n"
       "echo 'dpkg: error processing package dovecot-core (--configure):'\n"
       "echo ' installed dovecot-core package post-installation script subprocess returned error exit status 1'\n"
       "echo 'E: Sub-process /usr/bin/dpkg returned an error code (1)' >&2\n"
       "exit 100");
  auto r = runMerged(env(), {"apt-get", "install", "-y", "dovecot-imapd"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "apt-get failed (exit status 100):\n"
            "Setting up dovecot-core (1:2.3.19) ...\n"
            "Job for dovecot.service failed: ssl_cert: Cannot open file /etc/dovecot/private/dovecot.pem\n"
            "dpkg: error processing package dovecot-core (--configure):\n"
            " installed dovecot-core package post-installation script subprocess returned error exit status 1\n"
            "E: Sub-process /usr/bin/dpkg returned an error code (1)");

  // Extra variables reach the command, which keeps its own name in errors too.
  tool("certbot", "echo \"X=$X_AGENT_TEST\" >&2; exit 1");
  auto c = runWithEnv(env(), {"certbot", "certonly"});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "certbot failed (exit status 1): X=1");
  EXPECT_FALSE(runMerged(env(), {"no-such-tool-here"}).ok());
}

TEST_F(FakeTool, ALongOutputIsCutToItsEnd) {
  tool("dpkg", "i=1; while [ $i -le 500 ]; do echo \"line $i\"; i=$((i+1)); done; echo 'the reason' >&2; exit 1");
  auto r = runMerged(env(), {"dpkg", "--configure", "-a"});
  ASSERT_FALSE(r.ok());
  const std::string& m = r.error().message();
  EXPECT_TRUE(m.starts_with("dpkg failed (exit status 1):\n...\nline 462\n")) << m;
  EXPECT_TRUE(m.ends_with("line 500\nthe reason")) << m;
}

TEST(OutputTail, KeepsTheEndThatFits) {
  struct Case {
    std::string text;
    std::size_t lines, bytes;
    std::string want;
  };
  const std::string longLine(100, 'x');
  const Case cases[] = {
      {"", 40, 4096, ""},
      {"\n  \n", 40, 4096, ""},
      {"one\ntwo  \n\n\n", 40, 4096, "one\ntwo"},
      {"a\r\nb\r\n", 40, 4096, "a\nb"},
      // Progress redrawn with carriage returns: only its last state.
      {"Reading 0%\rReading 50%\rReading done\nok\n", 40, 4096, "Reading done\nok"},
      {"1\n2\n3\n4\n", 2, 4096, "...\n3\n4"},
      // The byte budget drops whole lines from the front...
      {"aaaa\nbbbb\ncccc\n", 40, 9, "...\nbbbb\ncccc"},
      // ...and a single line longer than it keeps its end, never half a UTF-8 character.
      {longLine + "\n", 40, 10, "...\nxxxxxxxxxx"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 40, 5, "...\n\xc3\xa9\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(outputTail(c.text, c.lines, c.bytes), c.want) << c.text;
}

class Policy : public Files {
 protected:
  std::string path() const { return dir_ + "/policy-rc.d"; }
  // What invoke-rc.d and deb-systemd-invoke get when they ask the policy about a start.
  int answer() const {
    return WEXITSTATUS(std::system(("'" + path() + "' dovecot start >/dev/null 2>&1").c_str()));
  }
};

TEST_F(Policy, HeldWhileInstallingAndRemovedAfterwards) {
  {
    ServiceStartsHeld held(path());
    ASSERT_TRUE(held.hold().ok());
    EXPECT_TRUE(held.wroteOwn());
    EXPECT_EQ(answer(), 101);
    EXPECT_EQ(statOf(path()).st_mode & 07777, 0755u);
    ASSERT_TRUE(held.release().ok());
    EXPECT_FALSE(exists(path()));
  }
  // Released at the end of the scope too, on an early return.
  {
    ServiceStartsHeld held(path());
    ASSERT_TRUE(held.hold().ok());
  }
  EXPECT_FALSE(exists(path()));
}

TEST_F(Policy, TheHostsOwnPolicyIsLeftAlone) {
  const std::string own = "#!/bin/sh\n# the image's own\nexit 101\n";
  ASSERT_TRUE(writeFileAtomic(path(), own, 0755, me_).ok());
  {
    ServiceStartsHeld held(path());
    ASSERT_TRUE(held.hold().ok());
    EXPECT_FALSE(held.wroteOwn());
  }
  EXPECT_EQ(readFile(path()).value_or(""), own);
}

TEST_F(Policy, OneLeftByAKilledRunIsTakenOverAndRemoved) {
  ASSERT_TRUE(writeFileAtomic(path(), ServiceStartsHeld::policyText(), 0755, me_).ok());
  {
    ServiceStartsHeld held(path());
    ASSERT_TRUE(held.hold().ok());
    EXPECT_TRUE(held.wroteOwn());
  }
  EXPECT_FALSE(exists(path()));
}

TEST_F(Policy, RemovedWhenTheRunIsTerminated) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ServiceStartsHeld held(path());
    if (!held.hold().ok() || !exists(path())) ::_exit(3);
    ::raise(SIGTERM);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_FALSE(exists(path()));
}

}  // namespace
}  // namespace drovanel::agent
