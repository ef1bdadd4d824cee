/*
 * Unit tests for the util layer: error wrapping and error kinds, cancellable and timed contexts,
 * running child processes and describing their failures, file locks, size formatting and text
 * helpers. The process tests start real programs (sh, sleep, echo), and some read /proc to tell a
 * running process from a zombie, so they assume a Linux host. The timing-based tests use bounds
 * far wider than the delays they wait on.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/temp_dir.h"
#include "util/context.h"
#include "util/error.h"
#include "util/file_lock.h"
#include "util/humansize.h"
#include "util/process.h"
#include "util/text.h"

using namespace vesk;
using namespace std::chrono_literals;

TEST(Error, WrappingKeepsCauseAndCancellationIsFoundByKind) {
    Error inner = Error::cancelled();
    // Each wrap puts its text in front of the cause's message with ": ", and the cause stays
    // reachable for kind checks.
    Error outer = Error::wrap("writing a.txt to the stick", Error::wrap("verifying a.txt", inner));
    EXPECT_EQ(outer.message(), "writing a.txt to the stick: verifying a.txt: cancelled");
    EXPECT_TRUE(isCancelled(outer));
    EXPECT_FALSE(isDeadline(outer));
    // The same words as text are not a cancellation.
    EXPECT_FALSE(isCancelled(Error("cancelled")));
    EXPECT_TRUE(isDeadline(Error::wrap("fetching", Error::deadlineExceeded())));
    auto f = wrapf(Error("boom"), "verifying {}", "x");
    EXPECT_EQ(f.error().message(), "verifying x: boom");
    ASSERT_NE(f.error().cause(), nullptr);
    EXPECT_EQ(f.error().cause()->message(), "boom");
}

TEST(Context, CancelReachesChildrenButNotParentsOrBackground) {
    // Cancelling a child must leave its parent running, while cancelling a parent must end every
    // context derived from it, including one made after the child.
    auto [parent, cancelParent] = Context::background().withCancel();
    auto [child, cancelChild] = parent.withCancel();
    cancelChild();
    EXPECT_TRUE(child.done());
    EXPECT_FALSE(parent.done());
    auto [other, cancelOther] = parent.withCancel();
    cancelParent();
    EXPECT_TRUE(other.done());
    EXPECT_TRUE(isCancelled(*other.err()));
    EXPECT_FALSE(Context::background().done());
    cancelParent(); // twice is harmless
}

TEST(Context, DeadlineEndsContextWithDeadlineKind) {
    auto [ctx, cancel] = Context::background().withTimeout(20ms);
    EXPECT_FALSE(ctx.done());
    // The deadline is 20 ms and the sleep is 2 s; the context must be done when sleepFor returns.
    ctx.sleepFor(2s); // returns early at the deadline
    ASSERT_TRUE(ctx.done());
    EXPECT_TRUE(isDeadline(*ctx.err()));
    EXPECT_FALSE(isCancelled(*ctx.err()));
    cancel();
}

TEST(Process, CollectsBothStreamsAndExitStatusWithoutShell) {
    auto r = runProcess(Context::background(), {"sh", "-c", "echo out; echo err 1>&2; exit 3"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exitCode, 3);
    // Standard output and standard error arrive as one combined output, here in the order the
    // script wrote them.
    EXPECT_EQ(r->output, "out\nerr\n");
    // Arguments are passed as they stand: no word splitting, no globbing.
    auto echo = runProcess(Context::background(), {"echo", "a b", "*", "$HOME;"});
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->output, "a b * $HOME;\n");
}

TEST(Process, MissingProgramFails) {
    auto r = runProcess(Context::background(), {"/nonexistent/tool"});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("/nonexistent/tool"), std::string::npos);
}

TEST(Process, EndedContextKillsTheChild) {
    auto [ctx, cancel] = Context::background().withCancel();
    std::thread t([c = cancel] {
        std::this_thread::sleep_for(100ms);
        c();
    });
    auto start = Clock::now();
    auto r = runProcess(ctx, {"sleep", "30"});
    t.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(isCancelled(r.error()));
    // The 10 s bound sits far below the 30 s sleep, so passing shows the child was killed and not
    // awaited.
    EXPECT_LT(Clock::now() - start, 10s);
}

namespace {

// Whether a process is gone (or only a zombie nobody has reaped yet).
bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // With no stat file, kill with signal 0 failing is taken to mean the process no longer exists.
    if (!std::getline(stat, line)) return ::kill(pid, 0) != 0;
    auto close = line.rfind(')');
    // The process name in stat can contain parentheses, so the last ')' is found; the state letter
    // sits two characters after it, as in "1234 (sleep) Z".
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

} // namespace

TEST(Process, ATimeLimitKillsTheToolWithItsChildrenAndNamesBoth) {
    char dir[] = "/tmp/vesk-process-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    // Both the piped and the detached modes of toolOptions must kill the whole group on timeout.
    for (bool detached : {false, true}) {
        SCOPED_TRACE(detached ? "detached" : "piped");
        std::string pidFile = std::string(dir) + (detached ? "/d.pid" : "/p.pid");
        // A hung tool whose child would outlive it.
        std::string script = "sleep 60 & echo $! > " + pidFile + "; wait";
        auto start = Clock::now();
        auto r = runProcess(Context::background(), {"sh", "-c", script}, toolOptions(1s, true, detached));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "sh did not finish within 1 s");
        EXPECT_LT(Clock::now() - start, 20s);
        std::ifstream in(pidFile);
        pid_t child = 0;
        ASSERT_TRUE(in >> child);
        // Polls for up to 2 s (100 × 20 ms) for the backgrounded sleep to disappear.
        for (int i = 0; i < 100 && !gone(child); ++i)
            std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(gone(child)) << "the tool's child was left running";
        ::unlink(pidFile.c_str());
    }
    ::rmdir(dir);
}

// A program killed outright (nothing of it runs any more) takes the tool it
// was waiting for with it.
TEST(Process, AToolDiesWithTheProgramWhenThatIsKilledOutright) {
    vesk::test::TempDir dir;
    const std::string pidFile = (dir / "tool.pid").string();
    pid_t program = ::fork();
    // The forked child runs the tool and leaves with _exit, so that it runs no test framework
    // teardown or atexit handlers of its own.
    if (program == 0) {
        (void)runProcess(Context::background(), {"sh", "-c", "echo $$ > '" + pidFile + "'; exec sleep 30"}, {});
        ::_exit(0);
    }
    pid_t tool = 0;
    for (int i = 0; i < 1000 && tool == 0; ++i) {
        std::ifstream f(pidFile);
        std::string line;
        // Requiring that eof was not reached means the newline was read, so a half-written pid is
        // never parsed.
        if (std::getline(f, line) && !f.eof()) tool = std::atoi(line.c_str());
        if (tool == 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(tool, 0);
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    // Gone, or a zombie nobody has reaped yet.
    auto alive = [tool] {
        std::ifstream f("/proc/" + std::to_string(tool) + "/stat");
        std::string stat;
        if (!std::getline(f, stat)) return false;
        auto close = stat.rfind(')');
        // True only for a process whose stat can be read and whose state is not zombie.
        return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
    };
    bool lives = true;
    for (int i = 0; i < 300 && lives; ++i) {
        lives = alive();
        if (lives) std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(lives) << "the tool outlived the program";
    // Kills a tool that survived, so it does not outlive the test.
    if (lives) ::kill(tool, SIGKILL);
}

TEST(Process, ToolsWhoseAnswerIsReadRunInTheCLocaleAndGetTheirInput) {
    ::setenv("LC_ALL", "tr_TR.UTF-8", 1);
    // With these options the tool must see LC_ALL=C and get "in" on its standard input, which cat
    // echoes back without a newline.
    auto r =
        runProcess(Context::background(), {"sh", "-c", "echo \"$LC_ALL\"; cat"}, toolOptions(30s, true, true, "in"));
    auto own = runProcess(Context::background(), {"sh", "-c", "echo \"$LC_ALL\""});
    ::unsetenv("LC_ALL");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->output, "C\nin");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->output, "tr_TR.UTF-8\n") << "other programs keep the user's locale";
}

TEST(Process, AFailingToolIsNamedOnceAndSilenceGivesTheExitStatus) {
    struct Case {
        std::vector<std::string> argv;
        std::string output;
        int exitCode, signal;
        std::string want;
    } cases[] = {
        {{"lsblk", "--json"}, "lsblk: unknown column: HOTPLUG\n", 1, 0, "lsblk --json: unknown column: HOTPLUG"},
        {{"/usr/bin/eject", "/dev/sdz"},
         "eject: /dev/sdz: not found\n",
         1,
         0,
         "/usr/bin/eject /dev/sdz: /dev/sdz: not found"},
        {{"lsblk"}, "  \n", 32, 0, "lsblk: exited with status 32"},
        {{"mkfs.vfat", "/dev/sdz1"}, "", -1, 9, "mkfs.vfat /dev/sdz1: ended by signal 9"},
        {{"diskutil", "eject", "disk4"},
         "Unmount of disk4 failed\n",
         1,
         0,
         "diskutil eject disk4: Unmount of disk4 failed"},
    };
    for (const auto& c : cases) {
        ProcessResult r;
        r.exitCode = c.exitCode;
        r.signal = c.signal;
        r.output = c.output;
        EXPECT_EQ(toolFailure(c.argv, r), c.want);
    }
    // runTool turns a nonzero exit into an error worded like toolFailure's.
    auto real = runTool(Context::background(), {"sh", "-c", "exit 4"});
    ASSERT_FALSE(real);
    EXPECT_EQ(real.error().message(), "sh -c exit 4: exited with status 4");
}

// flock conflicts between two opens of one file, so one process shows it.
TEST(FileLock, OneHolderAtATimeAndTheFileGoesWithTheLock) {
    vesk::test::TempDir dir;
    const std::string path = (dir / "disk.lock").string();
    auto first = FileLock::tryTake(path);
    // tryTake reports an error in its outer result and a lock held elsewhere as an empty inner
    // value.
    ASSERT_TRUE(first && *first);
    auto second = FileLock::tryTake(path);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second) << "held by the first";

    FileLock moved = std::move(**first);
    (*first)->release(); // the moved-from lock holds nothing
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_FALSE(*FileLock::tryTake(path));
    moved.release();
    // Releasing the lock also deletes its file.
    EXPECT_FALSE(std::filesystem::exists(path));

    auto again = FileLock::tryTake(path);
    ASSERT_TRUE(again && *again);
    // A lock file in a folder that does not exist is an error whose message names the path.
    auto missing = FileLock::tryTake((dir / "no such folder/disk.lock").string());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("no such folder"), std::string::npos) << missing.error().message();
}

TEST(HumanSize, DecimalUnits) {
    // Below 1,000,000 the count is shown in bytes. MB round to whole numbers with halves going to
    // even (1.5 → 2, 2.5 → 2), and GB and TB keep one decimal. 999999999 shows as "1000 MB"
    // because the unit is picked before rounding.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0 bytes"},           {999999, "999999 bytes"},    {-5, "-5 bytes"},          {1000000, "1 MB"},
        {1500000, "2 MB"},        {2500000, "2 MB"},           {999999999, "1000 MB"},    {1000000000, "1.0 GB"},
        {15502147584, "15.5 GB"}, {999999999999, "1000.0 GB"}, {2199023255552, "2.2 TB"},
    };
    for (auto [n, text] : cases)
        EXPECT_EQ(HumanSize(n), text) << n;
}

TEST(Text, CaseAndSpaceHelpers) {
    // Only ASCII letters are upper-cased; é passes through unchanged.
    EXPECT_EQ(upper("usb-Stick é"), "USB-STICK é");
    EXPECT_TRUE(equalFold("veskBoot", "VESKBOOT"));
    EXPECT_FALSE(equalFold("VESK", "VESKBOOT"));
    EXPECT_FALSE(equalFold("é", "É")); // only ASCII folds, as FAT labels do
    EXPECT_EQ(trimSpace("\t a b \r\n"), "a b");
    EXPECT_EQ(trimSpace(" \n"), "");
}
