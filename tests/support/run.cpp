/*
 * Spawns a command with stdin from /dev/null and its stdout and stderr sent to files in a
 * temporary folder. It waits for the command, then reads both files back into a Run. Because
 * output goes to files rather than pipes, the child never blocks on a full pipe while the parent
 * waits.
 */
#include "support/run.h"

#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"

extern char** environ;

namespace vesk::test {

Run runCommand(const std::vector<std::string>& argv) {
    TempDir dir;
    auto outPath = (dir / "out").string(), errPath = (dir / "err").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    Run r;
    // posix_spawnp searches PATH for argv[0]; if spawning fails, status stays -1 and signal stays
    // 0.
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) {
        int st = 0;
        waitpid(pid, &st, 0);
        // status is set only on a normal exit, and signal only on a death by signal.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    }
    posix_spawn_file_actions_destroy(&fa);
    auto o = readFile(outPath), e = readFile(errPath);
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    return r;
}

} // namespace vesk::test
