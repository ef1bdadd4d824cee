/*
 * Runs external programs without a shell. Standard input comes from an unlinked temporary file,
 * and standard output and error are collected together: through a pipe read while the child runs
 * or, when detached, from a second temporary file read after it exits. Each started child's pid
 * goes into a mutex-guarded list, and an exit handler registered at the first start kills the
 * group of every pid still listed. runProcess checks the context and the time limit while reading
 * and while waiting; when either fires, it kills the group and reaps the child before failing.
 */
#include "util/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/ranges.h>

#include "util/sys.h"
#include "util/unique_fd.h"

// The process's own environment: passed unchanged when no variables are set, and the base that
// environment() overlays otherwise.
extern char** environ;

namespace vesk {

namespace {

// Process groups of the programs running now, killed at exit.
std::mutex runningMu;
// A pid is added by track only after a successful start and removed by reap before waitpid, so
// killRunningProcesses never signals a number the system may already have reused.
std::vector<pid_t> running;

void track(pid_t pid) {
    // The atexit handler is registered once, on the first tracked child, so a program that never
    // runs a tool registers nothing.
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(killRunningProcesses); });
    std::lock_guard lock(runningMu);
    running.push_back(pid);
}

void untrack(pid_t pid) {
    std::lock_guard lock(runningMu);
    running.erase(std::remove(running.begin(), running.end(), pid), running.end());
}

// Kills the group whose id is the child's pid, then the child itself, so the child is signalled
// even when no such group exists.
void killGroup(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

// An unlinked temporary file: nothing is left behind whatever happens.
Expected<UniqueFd> scratchFile() {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    // Falls back to /tmp when the temporary directory cannot be found. mkostemp replaces the X's
    // in place, which is why the string's own buffer is passed; unlinking right after leaves the
    // open descriptors as the only reference.
    std::string path = ((ec ? std::filesystem::path("/tmp") : dir) / "vesk-usb-io-XXXXXX").string();
    UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
    if (!fd) return fail(systemError("creating a temporary file", errno));
    ::unlink(path.c_str());
    return fd;
}

Status writeAll(int fd, std::string_view bytes) {
    size_t done = 0;
    // Loops because write may take fewer bytes than asked. EINTR retries, and a zero return counts
    // as a failure so the loop cannot spin.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(systemError("writing a temporary file", errno));
        done += static_cast<size_t>(n);
    }
    return {};
}

// The program's environment with `set` laid over it.
std::vector<std::string> environment(const std::vector<std::pair<std::string, std::string>>& set) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // An entry is replaced only when it is exactly NAME followed by '='. With set {LC_ALL, C},
        // LC_ALL=en_US.UTF-8 is dropped, while LC_ALLX=1 and a bare LC_ALL stay.
        bool replaced = std::any_of(set.begin(), set.end(), [&](const auto& kv) {
            return entry.size() > kv.first.size() && entry.starts_with(kv.first) && entry[kv.first.size()] == '=';
        });
        if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [k, v] : set)
        env.push_back(k + "=" + v);
    return env;
}

std::string limitText(std::chrono::milliseconds limit) {
    // Whole minutes are shown only from 120 s on: 120000 ms gives "2 min" and 90000 ms gives "90
    // s". Anything under a second truncates to 0 and shows as "1 s".
    auto s = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    if (s >= 120 && s % 60 == 0) return fmt::format("{} min", s / 60);
    return fmt::format("{} s", std::max<long long>(s, 1));
}

// Has the child ended? Leaves it unreaped, so its number stays ours until untracked.
bool ended(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie, so its pid stays reserved while still listed. A waitid
    // error other than EINTR counts as ended so the wait loop stops, while EINTR counts as still
    // running. With WNOHANG, si_pid stays zero while the child runs, hence the zeroed info.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
    return info.si_pid == pid;
}

void reap(pid_t pid, ProcessResult& result) {
    // Untracks before waiting, so the exit handler never kills a pid this waitpid frees. A waitpid
    // error leaves exitCode at -1 and signal at 0.
    untrack(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) {
            result.exitCode = -1;
            return;
        }
    // A child ended by a signal gets exitCode -1 and the signal number; a normal exit gets its
    // status and signal 0.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

} // namespace

ProcessOptions toolOptions(std::chrono::milliseconds limit, bool cLocale, bool detached, std::string input) {
    ProcessOptions o;
    o.input = std::move(input);
    if (cLocale) o.env = {{"LC_ALL", "C"}};
    o.timeLimit = limit;
    o.detached = detached;
    return o;
}

void killRunningProcesses() {
    // Holds runningMu while signalling, so it waits out a track or untrack in progress on another
    // thread; the list itself is left as it is.
    std::lock_guard lock(runningMu);
    for (pid_t pid : running)
        killGroup(pid);
}

std::string toolName(const std::vector<std::string>& argv) {
    if (argv.empty()) return {};
    // "/usr/bin/tool" gives "tool", a name with no slash is returned whole, and a trailing slash
    // gives an empty name.
    auto slash = argv[0].rfind('/');
    return slash == std::string::npos ? argv[0] : argv[0].substr(slash + 1);
}

std::string toolMessage(const std::vector<std::string>& argv, const ProcessResult& r) {
    std::string name = toolName(argv);
    std::string text = trimSpace(r.output);
    // Most tools start their messages with their own name.
    if (text.starts_with(name + ":")) text = trimSpace(std::string_view(text).substr(name.size() + 1));
    // When the tool printed nothing, or only its name and a colon, the message falls back to the
    // signal if there was one, else the exit status.
    if (text.empty())
        text =
            r.signal ? fmt::format("ended by signal {}", r.signal) : fmt::format("exited with status {}", r.exitCode);
    return text;
}

std::string toolFailure(const std::vector<std::string>& argv, const ProcessResult& r) {
    return fmt::format("{}: {}", fmt::join(argv, " "), toolMessage(argv, r));
}

Expected<ProcessResult> runProcess(const Context& ctx, const std::vector<std::string>& argv,
                                   const ProcessOptions& opts) {
    if (argv.empty()) return failf("no program to run");
    // A context that has already ended fails before any file is made or child started.
    if (auto e = ctx.err()) return fail(*e);

    UniqueFd in, out, readEnd;
    // Input goes through a file rather than a pipe, so writing it all cannot block on a child that
    // does not read. The offset is rewound so the child reads from the start.
    if (!opts.input.empty()) {
        auto f = scratchFile();
        if (!f) return fail(f.error());
        in = std::move(*f);
        if (auto r = writeAll(in.get(), opts.input); !r) return fail(r.error());
        ::lseek(in.get(), 0, SEEK_SET);
    }
    if (opts.detached) {
        auto f = scratchFile();
        if (!f) return fail(f.error());
        out = std::move(*f);
    } else {
        int fds[2];
        if (auto r = openPipe(fds); !r) return fail(r.error());
        readEnd.reset(fds[0]);
        out.reset(fds[1]);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Without input the child reads /dev/null instead of this process's standard input.
    if (in)
        posix_spawn_file_actions_adddup2(&actions, in.get(), STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Both output streams share one descriptor, so they interleave in the order written.
    posix_spawn_file_actions_adddup2(&actions, out.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.get(), STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    // These signals are reset to their defaults and the mask is cleared, so the child inherits
    // neither ignored dispositions for them nor any blocked signals from this process.
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP})
        sigaddset(&defaults, s);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | spawnFlags();
    // A group of its own, so that a time limit or an ended context takes the
    // child's children too; detached, a session of its own, untouched by our terminal.
    if (opts.detached) {
        flags |= POSIX_SPAWN_SETSID;
    } else {
        // Group 0 makes the child lead a new group whose id is its pid, which is what killGroup
        // signals as -pid.
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStrings;
    std::vector<char*> envp;
    // An empty env passes this process's environ unchanged.
    if (!opts.env.empty()) {
        envStrings = environment(opts.env);
        for (auto& e : envStrings)
            envp.push_back(e.data());
        envp.push_back(nullptr);
    }

    char** env = envp.empty() ? environ : envp.data();
    pid_t pid = 0;
    int rc = 0;
    // A tool waited for here dies with this process where the system can tie it.
    if (!opts.detached) {
        // spawnTied fails, returns a pid, or returns none. Only none leaves pid at 0, which sends
        // the start to posix_spawnp below.
        auto tied = spawnTied(args.data(), env, in ? in.get() : -1, out.get());
        if (!tied) {
            posix_spawn_file_actions_destroy(&actions);
            posix_spawnattr_destroy(&attr);
            return fail(Error::wrap(fmt::format("running {}", argv[0]), tied.error()));
        }
        if (*tied) pid = **tied;
    }
    if (pid == 0) rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(Error::wrap(fmt::format("running {}", argv[0]), systemError(rc)));
    track(pid);
    // The child holds its own copies now. Closing the pipe's write end lets read see end of file
    // once the child and anything inheriting it close theirs.
    in.reset();
    if (!opts.detached) out.reset();

    // Computed even with no limit; stop ignores it unless timeLimit is positive.
    const auto limitAt = Clock::now() + opts.timeLimit;
    ProcessResult result;
    // Nothing stops early but the context and the limit; either kills the whole group.
    auto stop = [&]() -> std::optional<Error> {
        std::optional<Error> why = ctx.err();
        if (!why && opts.timeLimit.count() > 0 && Clock::now() >= limitAt)
            why = Error(fmt::format("{} did not finish within {}", toolName(argv), limitText(opts.timeLimit)),
                        ErrorKind::deadline);
        if (!why) return std::nullopt;
        // The group is killed and the child reaped before the error is returned, so no zombie or
        // listed pid is left behind.
        killGroup(pid);
        reap(pid, result);
        return why;
    };

    char buf[16384];
    if (readEnd) {
        for (;;) {
            if (auto why = stop()) return fail(*why);
            pollfd p{readEnd.get(), POLLIN, 0};
            // The 50 ms timeout bounds how late the context or the limit is noticed while the
            // child is silent; a poll error ends reading and falls through to the wait for exit.
            int n = ::poll(&p, 1, 50);
            if (n < 0 && errno != EINTR) break;
            if (n <= 0) continue;
            ssize_t got = ::read(readEnd.get(), buf, sizeof buf);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // Zero means every holder of the write end has closed, so descendants keeping it open
            // hold this loop until they exit or stop fires.
            if (got <= 0) break;
            result.output.append(buf, static_cast<size_t>(got));
        }
    }
    // Waits, checking about every 10 ms, for the child itself. ended leaves it unreaped so that
    // reap below collects its status.
    while (!ended(pid)) {
        if (auto why = stop()) return fail(*why);
        ctx.sleepFor(std::chrono::milliseconds(10));
    }
    reap(pid, result);

    if (opts.detached) {
        ::lseek(out.get(), 0, SEEK_SET);
        for (;;) {
            ssize_t n = ::read(out.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            result.output.append(buf, static_cast<size_t>(n));
        }
    }
    return result;
}

Expected<std::string> runTool(const Context& ctx, const std::vector<std::string>& argv, const ProcessOptions& opts) {
    auto r = runProcess(ctx, argv, opts);
    if (!r) return fail(r.error());
    // A nonzero exit, including death by a signal with exitCode -1, becomes an error naming the
    // command once, followed by its message.
    if (!r->ok()) return failf("{}", toolFailure(argv, *r));
    return std::move(r->output);
}

} // namespace vesk
