#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/sys.h"

namespace vesk {

Status openPipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(systemError("creating a pipe", errno));
    return {};
}

short spawnFlags() { return 0; }

// fork rather than posix_spawn, for PR_SET_PDEATHSIG: a tool left running
// by a program that was killed outright (SIGKILL) is killed with it. The
// signal comes when the spawning thread ends, and the caller waits for the
// child on that very thread. Between fork and exec the child makes only
// async-signal-safe calls; an exec failure comes back through a pipe.
Expected<std::optional<pid_t>> spawnTied(char* const argv[], char* const envp[], int input, int output) {
    int report[2];
    if (auto r = openPipe(report); !r) return fail(r.error());
    const pid_t parent = ::getpid();
    // No handler of ours may run in the child before its signals are reset.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = ::fork();
    if (pid == 0) {
        for (int s = 1; s < NSIG; ++s)
            if (s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
        int err = 0;
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) err = ESRCH;
        if (!err && ::setpgid(0, 0) != 0) err = errno;
        int in = input >= 0 ? input : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (!err && (in < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
                     ::dup2(output, STDERR_FILENO) < 0))
            err = errno;
        if (!err) {
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execvpe(argv[0], argv, envp);
            err = errno;
        }
        (void)!::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    int forkErr = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return fail(systemError(forkErr));
    }
    int err = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof err)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return fail(systemError(err));
    }
    return std::optional<pid_t>(pid);
}

} // namespace vesk
