/*
 * Runs external programs through posix_spawnp without a shell and collects their output in
 * unlinked temporary files. runDetached writes any input to one scratch file and points the
 * child's stdin at it, or at /dev/null when there is no input. It points stdout and stderr at a
 * second scratch file. It then polls the child every 10 ms until the child exits or the context is
 * cancelled, and reads the output back from the start. runTool adds an exit status check on top of
 * runDetached.
 */
#include "stick/platform/tool.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/ranges.h>

// Passed to the child so that it inherits this process's environment.
extern char** environ;

namespace vesk {

namespace {

// An unlinked temporary file: nothing is left behind whatever happens.
struct ScratchFile {
    int fd = -1;
    ~ScratchFile() {
        if (fd >= 0) ::close(fd);
    }
    Status open() {
        std::error_code ec;
        auto dir = std::filesystem::temp_directory_path(ec);
        // Falls back to /tmp when no temporary directory can be found. mkstemp replaces the XXXXXX
        // in the buffer itself, which is why path.data() is passed.
        std::string path = ((ec ? std::filesystem::path("/tmp") : dir) / "vesk-usb-io-XXXXXX").string();
        fd = ::mkstemp(path.data());
        if (fd < 0) return fail(systemError("creating a temporary file", errno));
        ::unlink(path.c_str());
        return {};
    }
};

} // namespace

Expected<ProcessResult> runDetached(const Context& ctx, const std::vector<std::string>& argv, std::string_view input) {
    if (argv.empty()) return failf("no program to run");
    // If the context is already cancelled, the call returns before any file is made or any program
    // is started.
    if (auto e = ctx.err()) return fail(*e);
    ScratchFile in, out;
    if (auto r = out.open(); !r) return fail(r.error());
    // No input file is made for empty input; in that case stdin comes from /dev/null below. After
    // writing, the input file is rewound so the child reads it from the first byte.
    if (!input.empty()) {
        if (auto r = in.open(); !r) return fail(r.error());
        size_t done = 0;
        while (done < input.size()) {
            ssize_t n = ::write(in.fd, input.data() + done, input.size() - done);
            // Interrupted writes are retried, and a short write continues from `done`.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail(systemError("writing a temporary file", errno));
            done += static_cast<size_t>(n);
        }
        ::lseek(in.fd, 0, SEEK_SET);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in.fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, in.fd, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd, STDOUT_FILENO);
    // Output and errors share one descriptor, so they interleave in the order the program wrote
    // them.
    posix_spawn_file_actions_adddup2(&actions, out.fd, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // Resets SIGPIPE to its default action in the child, so an ignored SIGPIPE in this process is
    // not inherited.
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // A session of its own: a daemon it starts outlives us, untouched by our terminal.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches PATH for argv[0]. It reports failure through its return value, not
    // through errno.
    int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(Error::wrap(fmt::format("running {}", argv[0]), systemError(rc)));

    int status = 0;
    for (;;) {
        // WNOHANG lets the loop check for cancellation between polls. Only this pid is waited for,
        // so any daemon the program leaves behind does not hold the call.
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) return fail(systemError("waiting for " + argv[0], errno));
        // On cancellation the child is killed and reaped before the function returns.
        if (auto e = ctx.err()) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return fail(*e);
        }
        ctx.sleepFor(std::chrono::milliseconds(10));
    }

    ProcessResult result;
    // A program ended by a signal reports an exit code of -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Reads the whole shared output file from its start, 16 KiB at a time, until end of file or an
    // error.
    char buf[16384];
    ::lseek(out.fd, 0, SEEK_SET);
    for (;;) {
        ssize_t n = ::read(out.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buf, static_cast<size_t>(n));
    }
    return result;
}

Expected<std::string> runTool(const Context& ctx, const std::vector<std::string>& argv, std::string_view input) {
    auto r = runDetached(ctx, argv, input);
    if (!r) return fail(r.error());
    // A nonzero exit becomes an error made of the command line and the trimmed output. For
    // example, argv {"mkfs", "x"} with output "bad\n" gives "mkfs x: bad".
    if (!r->ok()) return failf("{}: {}", fmt::join(argv, " "), trimSpace(r->output));
    return std::move(r->output);
}

} // namespace vesk
