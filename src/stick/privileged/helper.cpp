// The privileged half of a preparation on Linux. It trusts nothing from
// its caller: it finds the drive itself, reads the image only as the user
// could, and leaves no mount or folder of its own behind.
#include "stick/privileged/helper.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <linux/loop.h>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "stick/drives.h"
#include "stick/platform/linux.h"
#include "stick/prepare.h"
#include "stick/privileged/protocol.h"
#include "util/process.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    char c = 1;
    // Nothing to do when the pipe is full: a cancel is pending already.
    [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

// Lines to standard output, whole and in order. A wizard that went away
// cancels the run.
class Out {
public:
    explicit Out(std::function<void()> gone) : gone_(std::move(gone)) {}
    void line(const std::string& s) {
        std::lock_guard lock(mu_);
        size_t done = 0;
        while (done < s.size()) {
            ssize_t n = ::write(STDOUT_FILENO, s.data() + done, s.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (gone_) gone_();
                return;
            }
            done += size_t(n);
        }
    }

private:
    std::mutex mu_;
    std::function<void()> gone_;
};

// The request: the first line of standard input, read byte by byte so that
// what follows it stays unread for the watcher.
Expected<std::string> readRequest() {
    std::string text;
    for (;;) {
        char c;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(systemError("reading the request", errno));
        if (n == 0 || c == '\n') break;
        text += c;
        if (text.size() > kMaxHelperRequest) return failf("helper request: larger than {} bytes", kMaxHelperRequest);
    }
    if (text.empty()) return failf("helper request: nothing on standard input");
    return text;
}

// Cancels the run on a signal, on any further input (the wizard's Cancel)
// and when standard input closes (the wizard ended).
class Watcher {
public:
    explicit Watcher(std::function<void()> cancel) {
        if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
        thread_ = std::thread([this, cancel = std::move(cancel)] {
            bool stdinOpen = true;
            for (;;) {
                pollfd p[3] = {
                    {signalPipe[0], POLLIN, 0}, {stop_[0], POLLIN, 0}, {stdinOpen ? STDIN_FILENO : -1, POLLIN, 0}};
                if (::poll(p, 3, -1) < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                if (p[1].revents) return;
                if (p[0].revents) {
                    char buf[16];
                    [[maybe_unused]] auto n = ::read(signalPipe[0], buf, sizeof buf);
                    cancel();
                }
                if (p[2].revents) {
                    char buf[256];
                    [[maybe_unused]] auto n = ::read(STDIN_FILENO, buf, sizeof buf);
                    if (n <= 0) stdinOpen = false;
                    cancel();
                }
            }
        });
    }
    ~Watcher() {
        char c = 0;
        [[maybe_unused]] auto n = ::write(stop_[1], &c, 1);
        thread_.join();
        for (int fd : stop_)
            if (fd >= 0) ::close(fd);
    }

private:
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

std::vector<std::string> mountPointsBelow(const std::string& dir) {
    std::vector<std::string> points;
    std::ifstream f("/proc/self/mountinfo");
    std::string line;
    while (std::getline(f, line)) {
        // Field 5 is the mount point; our folders hold no spaces or escapes.
        size_t pos = 0;
        for (int i = 0; i < 4 && pos != std::string::npos; ++i)
            pos = line.find(' ', pos) + 1;
        if (pos == 0 || pos == std::string::npos) continue;
        std::string point = line.substr(pos, line.find(' ', pos) - pos);
        if (point.starts_with(dir + "/")) points.push_back(point);
    }
    return points;
}

// Processes naming one of the folders on their command line: the FUSE daemons serving them.
std::vector<pid_t> daemonsFor(const std::vector<std::string>& points) {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream f(e.path() / "cmdline", std::ios::binary);
        std::string arg;
        while (std::getline(f, arg, '\0'))
            if (std::find(points.begin(), points.end(), arg) != points.end()) {
                pids.push_back(pid_t(std::stoi(name)));
                break;
            }
    }
    return pids;
}

// This run's folder below the mount root; the root itself is removed again
// when this run made it.
class RunFolder {
public:
    static Expected<std::unique_ptr<RunFolder>> make() {
        auto f = std::unique_ptr<RunFolder>(new RunFolder);
        if (::mkdir(kHelperMountRoot, 0700) == 0)
            f->madeRoot_ = true;
        else if (errno != EEXIST)
            return fail(systemError(fmt::format("creating {}", kHelperMountRoot), errno));
        struct stat st {};
        if (::lstat(kHelperMountRoot, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0)
            return failf("{} is not a folder of root's", kHelperMountRoot);
        std::string tmpl = std::string(kHelperMountRoot) + "/run-XXXXXX";
        if (!::mkdtemp(tmpl.data())) {
            auto err = systemError(fmt::format("creating a folder in {}", kHelperMountRoot), errno);
            f->removeRoot();
            return fail(err);
        }
        f->path_ = tmpl;
        return f;
    }
    const std::string& path() const { return path_; }

    // Unmounts what is still mounted below, stops its FUSE daemons and removes the folders.
    void clear() {
        auto points = mountPointsBelow(path_);
        auto [ctx, stop] = Context::background().withTimeout(std::chrono::seconds(60));
        for (auto it = points.rbegin(); it != points.rend(); ++it)
            if (!runTool(ctx, {"umount", *it}, toolOptions(std::chrono::minutes(2), true, true)))
                (void)runTool(ctx, {"umount", "--lazy", *it},
                              toolOptions(std::chrono::minutes(1), true, true)); // still busy: detach it all the same
        std::vector<std::string> served;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(path_, ec))
            served.push_back(e.path().string());
        // A FUSE daemon ends by itself once unmounted; one that hangs is ended.
        for (int i = 0; i < 50 && !daemonsFor(served).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (pid_t pid : daemonsFor(served))
            ::kill(pid, SIGKILL);
        stop();
        // Only empty folders go: a folder still mounted keeps what it serves.
        for (const auto& dir : served)
            ::rmdir(dir.c_str());
        ::rmdir(path_.c_str());
        removeRoot();
    }

private:
    RunFolder() = default;
    void removeRoot() {
        // Another run may be using it: then it stays.
        if (madeRoot_) ::rmdir(kHelperMountRoot);
    }
    std::string path_;
    bool madeRoot_ = false;
};

bool validLoopName(const std::string& id) {
    return id.size() > 4 && id.starts_with("loop") &&
           std::all_of(id.begin() + 4, id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Status run(const HelperRequest& hr, const Invoker& who, const Context& ctx, Out& out) {
    if (hr.mode == "fresh" && hr.consent != consentToken(hr.drive)) return failf("erasing was not confirmed");
    auto image = openAsUser(hr.image, O_RDONLY | O_NONBLOCK, who);
    if (!image) return fail(image.error());
    // An ordinary user may only write a loop device that they could write anyway.
    if (who.uid != 0 && validLoopName(hr.drive.ID))
        if (auto r = userOwnsLoop(hr.drive.ID, who); !r) return fail(r.error());

    auto folder = RunFolder::make();
    if (!folder) return fail(folder.error());
    auto linux = std::make_shared<LinuxPlatform>();
    linux->setLoopDisks(hr.loopDisks);
    linux->setMountRoot((*folder)->path());
    linux->setPrivileged(true);

    auto fd = std::make_shared<UniqueFd>(std::move(*image));
    Request req{
        .drive = hr.drive,
        .ISOPath = hr.image,
        .Mode = hr.mode,
        .OnProgress = [&out](const Progress& p) { out.line(progressLine(p)); },
        .OnLog = [&out](const std::string& line) { out.line(logLine(line)); },
        .OpenImage = [fd, path = hr.image]() { return OpenISO(std::move(*fd), path); },
        .Consent = hr.consent,
    };
    auto result = Prepare(ctx, *linux, *linux, req);
    (*folder)->clear();
    if (!result) return fail(result.error());
    out.line(resultLine(*result));
    return {};
}

} // namespace

Expected<Invoker> invokingUser() {
    Invoker who;
    who.uid = ::getuid();
    if (const char* env = std::getenv("PKEXEC_UID"); env && who.uid == 0) {
        char* end = nullptr;
        errno = 0;
        unsigned long v = std::strtoul(env, &end, 10);
        if (errno || !end || *end || end == env) return failf("PKEXEC_UID is not a user id: {}", env);
        who.uid = uid_t(v);
    }
    if (who.uid == 0) return who;
    passwd pw{}, *found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(who.uid, &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return failf("user {} is unknown", who.uid);
    who.gid = pw.pw_gid;
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0)
        groups.resize(size_t(n));
    groups.resize(size_t(n));
    who.groups = groups;
    return who;
}

Expected<UniqueFd> openAsUser(const std::string& path, int flags, const Invoker& who) {
    if (who.uid == 0) {
        UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
        if (!fd) return fail(systemError(fmt::format("open {}", path), errno));
        return fd;
    }
    std::vector<gid_t> saved(size_t(std::max(0, ::getgroups(0, nullptr))));
    if (::getgroups(int(saved.size()), saved.data()) < 0) return fail(systemError("reading the groups", errno));
    if (::setgroups(who.groups.size(), who.groups.data()) != 0) return fail(systemError("switching groups", errno));
    ::setfsgid(who.gid);
    ::setfsuid(who.uid);
    // setfsuid reports the old value only: ask again to know it took.
    bool switched = uid_t(::setfsuid(who.uid)) == who.uid && gid_t(::setfsgid(who.gid)) == who.gid;
    UniqueFd fd;
    int err = 0;
    if (switched) {
        fd.reset(::open(path.c_str(), flags | O_CLOEXEC));
        err = errno;
    }
    ::setfsuid(0);
    ::setfsgid(0);
    bool back = ::setgroups(saved.size(), saved.data()) == 0 && ::setfsuid(0) == 0;
    // Going on with someone else's rights half in place is never right.
    if (!back) std::abort();
    if (!switched) return failf("could not take the rights of user {}", who.uid);
    if (!fd) return fail(systemError(fmt::format("open {}", path), err));
    return fd;
}

Status userOwnsLoop(const std::string& id, const Invoker& who) {
    if (!validLoopName(id)) return failf("{} is not a loop device", id);
    UniqueFd dev(::open(("/dev/" + id).c_str(), O_RDONLY | O_CLOEXEC));
    loop_info64 info{};
    if (!dev || ::ioctl(dev.get(), LOOP_GET_STATUS64, &info) != 0)
        return failf("the selected drive is no longer connected");
    std::ifstream f("/sys/block/" + id + "/loop/backing_file");
    std::string backing;
    std::getline(f, backing);
    auto file = backing.empty() ? Expected<UniqueFd>(fail(Error("no backing file"))) : openAsUser(backing, O_RDWR, who);
    struct stat st {};
    if (!file || ::fstat(file->get(), &st) != 0 || st.st_dev != info.lo_device || st.st_ino != info.lo_inode)
        return failf("{} is not a drive this user may write", id);
    return {};
}

int RunPrepareHelper() {
    ::signal(SIGPIPE, SIG_IGN);
    auto [ctx, cancel] = Context::background().withCancel();
    Out out(cancel);
    auto finish = [&out](const Status& s) {
        if (s) return 0;
        out.line(errorLine(s.error()));
        return 1;
    };
    if (::geteuid() != 0) return finish(failf("the helper that writes the stick must run as root"));
    auto who = invokingUser();
    if (!who) return finish(fail(who.error()));
    auto text = readRequest();
    if (!text) return finish(fail(text.error()));
    auto req = parseRequest(*text);
    if (!req) return finish(fail(req.error()));

    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return finish(fail(systemError("pipe", errno)));
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
    Status status;
    {
        Watcher watcher(cancel);
        status = run(*req, *who, ctx, out);
    }
    return finish(status);
}

} // namespace vesk
