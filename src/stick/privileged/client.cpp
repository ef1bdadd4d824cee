/*
 * Runs the stick-writing helper as a child process, through pkexec unless already root, and relays
 * its work back to the caller. defaultHelperLaunch picks the program, the pkexec choice and the
 * loop-disk setting. prepareThroughHelper writes one request line to the child's standard input,
 * then polls its standard output and standard error until both close. Output lines become progress
 * and log calls, a result or an error. Ending the context writes "cancel" and closes the child's
 * input, both of which the helper takes as a request to stop.
 */
#include "stick/privileged/client.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "stick/platform/writer.h"
#include "stick/privileged/protocol.h"
#include "util/unique_fd.h"

extern char** environ;

namespace vesk {

namespace fs = std::filesystem;

namespace {

// A line from the helper longer than this is not one of its lines.
constexpr size_t kMaxLine = 1 << 20;

// Both ends are close-on-exec, so the child gets only the copies dup2 puts on its standard
// streams.
struct Pipe {
    UniqueFd read, write;
    static Expected<Pipe> make() {
        int fd[2];
        if (::pipe2(fd, O_CLOEXEC) != 0) return fail(systemError("pipe", errno));
        return Pipe{UniqueFd(fd[0]), UniqueFd(fd[1])};
    }
};

// Splits a stream into lines, dropping any that grows past kMaxLine.
struct LineBuffer {
    std::string pending;
    bool skipping = false;
    // Bytes after the last newline wait in pending for the next call. A line that grows past
    // kMaxLine is cleared and the rest up to its newline is dropped: kMaxLine + 1 characters and a
    // newline produce no call at all.
    template <typename F> void feed(std::string_view data, F&& onLine) {
        for (char c : data) {
            if (c == '\n') {
                if (!skipping) onLine(pending);
                pending.clear();
                skipping = false;
            } else if (!skipping) {
                pending += c;
                if (pending.size() > kMaxLine) {
                    pending.clear();
                    skipping = true;
                }
            }
        }
    }
};

// Retries partial writes and EINTR; any other failure stops quietly, since the helper's exit
// status and output report what went wrong.
void writeAll(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // the helper went; its exit tells the rest
        s.remove_prefix(size_t(n));
    }
}

} // namespace

HelperLaunch defaultHelperLaunch() {
    HelperLaunch how;
    how.program = VESK_INSTALLED_PROGRAM;
    if (auto self = executablePath()) {
        fs::path beside = fs::path(*self).parent_path() / "vesk-usb";
        std::error_code ec;
        // pkexec matches the policy's path as a string: keep the installed spelling when it is this one.
        if (fs::exists(beside, ec) && !fs::equivalent(beside, how.program, ec)) how.program = beside.string();
    }
    how.viaPkexec = ::geteuid() != 0;
    const char* loops = std::getenv("VESK_USB_LOOP_DISKS");
    how.loopDisks = loops && std::string_view(loops) == "1";
    return how;
}

Expected<Result> prepareThroughHelper(const Context& ctx, const Request& req, const HelperLaunch& how) {
    if (auto e = ctx.err()) return fail(*e);
    std::error_code ec;
    // Made absolute here because parseRequest on the helper side rejects any image path not
    // starting with '/'.
    HelperRequest hr{req.drive, req.Mode, fs::absolute(req.ISOPath, ec).string(), req.Consent, how.loopDisks};
    if (ec) return fail(Error(fmt::format("{}: {}", req.ISOPath, ec.message())));

    auto in = Pipe::make();
    if (!in) return fail(in.error());
    auto out = Pipe::make();
    if (!out) return fail(out.error());
    auto err = Pipe::make();
    if (!err) return fail(err.error());

    // Through pkexec the arguments become pkexec, program, flag; posix_spawnp searches PATH for
    // args[0] when it holds no slash.
    std::vector<std::string> argv{how.program, kPrepareHelperFlag};
    if (how.viaPkexec) argv.insert(argv.begin(), how.pkexec);
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in->read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out->write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err->write.get(), STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default handling for these four signals and nothing blocked, whatever
    // this process has set or masked.
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigemptyset(&none);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    // A group of its own: a terminal's Ctrl-C reaches us, and we ask the helper to stop.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(Error::wrap(fmt::format("running {}", argv[0]), systemError(rc)));
    // While this process holds the write ends of the output pipes, their read ends never reach end
    // of file and the loop below never ends.
    in->read.reset();
    out->write.reset();
    err->write.reset();

    // The helper ignores SIGPIPE; so do we while writing to it.
    struct sigaction ignore {
    }, old{};
    // A helper that exits early then makes writes fail with EPIPE instead of killing this process;
    // the old action comes back after waitpid.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    writeAll(in->write.get(), encodeRequest(hr));

    std::optional<Result> result;
    std::optional<Error> failure;
    std::string lastLog, lastErr;
    LineBuffer outLines, errLines;
    bool cancelSent = false;
    int open = 2;
    UniqueFd* fds[2] = {&out->read, &err->read};
    while (open > 0) {
        // Sent at most once; closing the write end afterwards also counts as a cancel in the
        // helper.
        if (!cancelSent && ctx.done()) {
            writeAll(in->write.get(), "cancel\n");
            in->write.reset();
            cancelSent = true;
        }
        pollfd p[2] = {{fds[0]->get(), POLLIN, 0}, {fds[1]->get(), POLLIN, 0}};
        // The 100 ms timeout lets a cancelled context be noticed while the helper is silent.
        int n = ::poll(p, 2, 100);
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (!p[i].revents) continue;
            char buf[65536];
            ssize_t got = ::read(fds[i]->get(), buf, sizeof buf);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // End of file or a read error counts as that stream closing.
            if (got <= 0) {
                fds[i]->reset();
                --open;
                continue;
            }
            std::string_view data(buf, size_t(got));
            // Standard error only supplies the last non-blank line for a failure message.
            if (i == 1) {
                errLines.feed(data, [&](const std::string& l) {
                    if (auto t = trimSpace(l); !t.empty()) lastErr = t;
                });
                continue;
            }
            // Lines parseLine rejects are dropped; a later result or error replaces an earlier
            // one.
            outLines.feed(data, [&](const std::string& l) {
                auto line = parseLine(l);
                if (!line) return;
                if (line->progress && req.OnProgress) req.OnProgress(*line->progress);
                if (line->log) {
                    lastLog = *line->log;
                    if (req.OnLog) req.OnLog(*line->log);
                }
                if (line->result) result = line->result;
                if (line->error) failure = line->error;
            });
        }
    }
    in->write.reset();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::sigaction(SIGPIPE, &old, nullptr);

    // A reported error wins; a result counts only with exit status 0; under pkexec, 126 and 127
    // map to the authentication messages. Otherwise the last error-output or log line is used, and
    // with neither, a helper ended by signal 9 gives "the privileged step failed: the helper was
    // ended by signal 9".
    if (failure) return fail(*failure);
    if (result && WIFEXITED(status) && WEXITSTATUS(status) == 0) return *result;
    if (how.viaPkexec && WIFEXITED(status) && WEXITSTATUS(status) == 126) return failf("{}", kAuthCancelled);
    if (how.viaPkexec && WIFEXITED(status) && WEXITSTATUS(status) == 127) return failf("{}", kAuthFailed);
    std::string last = !lastErr.empty() ? lastErr : lastLog;
    if (last.empty())
        last = WIFSIGNALED(status) ? fmt::format("the helper was ended by signal {}", WTERMSIG(status))
                                   : fmt::format("the helper ended with status {}", WEXITSTATUS(status));
    return failf("the privileged step failed: {}", last);
}

} // namespace vesk
