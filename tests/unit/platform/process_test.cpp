#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace drovanel::platform {
namespace {

TEST(RunProcess, KeepsOutputAndErrorApartWithExitStatus) {
  auto r = runProcess({.argv = {"sh", "-c", "printf out; printf err >&2; printf more; exit 3"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "outmore");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(describeExit(*r), "exit status 3");
}

// The child echoes megabytes of input to both pipes while it is still being fed: any order of
// writing and reading that is not all at once fills a pipe and hangs both processes.
TEST(RunProcess, FeedsAndDrainsMegabytesOnAllPipesAtOnce) {
  std::string input(3 * 1024 * 1024, 'x');
  for (size_t i = 0; i < input.size(); i += 4096) input[i] = static_cast<char>('a' + (i / 4096) % 26);
  auto r = runProcess({.argv = {"sh", "-c", "tee /dev/stderr"}, .input = input});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_TRUE(r->out == input) << "stdout differs, " << r->out.size() << " bytes";
  EXPECT_TRUE(r->err == input) << "stderr differs, " << r->err.size() << " bytes";
}

// A child that outlives its time limit is ended, even one that ignores SIGTERM, and whatever a
// process it left behind still holds open.
TEST(RunProcess, TimeLimitEndsTheChild) {
  struct Case {
    const char* script;
    int signal;
  };
  const Case cases[] = {
      {"echo started; exec sleep 60", SIGTERM},
      {"trap '' TERM; echo started; sleep 60; echo never", SIGKILL},
  };
  for (const auto& c : cases) {
    auto r = runProcess({.argv = {"sh", "-c", c.script}, .timeout = std::chrono::milliseconds(300)});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->timedOut) << c.script;
    EXPECT_EQ(r->signal, c.signal) << c.script;
    EXPECT_EQ(describeExit(*r), "timed out");
  }
  auto quick = runProcess({.argv = {"sh", "-c", "echo done"}, .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(quick.ok());
  EXPECT_FALSE(quick->timedOut);
  EXPECT_EQ(quick->out, "done\n");
  EXPECT_EQ(quick->exitCode, 0);
}

TEST(RunProcess, EmptyInputIsAnImmediateEndOfFile) {
  auto r = runProcess({.argv = {"cat"}, .input = std::string()});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->exitCode, 0);
}

// A child that exits without reading its input must not take this process down with SIGPIPE.
TEST(RunProcess, ChildThatIgnoresItsInput) {
  auto r = runProcess({.argv = {"true"}, .input = std::string(4 * 1024 * 1024, 'x')});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exitCode, 0);
}

TEST(RunProcess, EndedBySignal) {
  auto r = runProcess({.argv = {"sh", "-c", "kill -KILL $$"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->exitCode, -1);
  EXPECT_EQ(describeExit(*r), "signal: killed");
}

TEST(RunProcess, MissingProgramIsAnError) {
  auto r = runProcess({.argv = {"drovanel-no-such-program"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "exec: \"drovanel-no-such-program\": executable file not found in $PATH");
  EXPECT_TRUE(r.error().is(ErrorKind::NotFound));
}

TEST(RunProcess, WithoutCaptureOutputGoesNowhere) {
  auto r = runProcess({.argv = {"sh", "-c", "echo hidden; echo hidden >&2; exit 4"}, .captureOutput = false});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "");
  EXPECT_EQ(r->exitCode, 4);
}

// Descriptors this process opened without close-on-exec (sockets of a library, say) must not
// leak into children: a detached job would keep them open after the service has gone.
TEST(RunProcess, ChildInheritsOnlyStandardDescriptors) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 3);
  auto r = runProcess({.argv = {"sh", "-c", "test -e /proc/self/fd/" + std::to_string(fd) + " && echo leaked || echo closed"}});
  ::close(fd);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "closed\n");
}

// A server that ignores SIGPIPE for itself must not hand that to the tools it runs: pipelines
// inside them rely on SIGPIPE to stop a writer whose reader has gone.
TEST(RunProcess, ChildGetsDefaultSigpipeEvenWhenThisProcessIgnoresIt) {
  struct sigaction old {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  auto r = runProcess({.argv = {"bash", "-c", "yes | head -c1 > /dev/null; echo ${PIPESTATUS[0]}"}});
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "141\n");
}

}  // namespace
}  // namespace drovanel::platform
