// vesk-usb-cli: the same App as the window, driven from a terminal or script.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/operations.h"
#include "cli/cli_frontend.h"
#include "stick/helper.h"
#include "stick/iso/iso.h"
#include "util/sys.h"

namespace {

// Printed to standard output for --help, and to standard error with status 2 on a usage error.
const char* kUsage =
    "usage: vesk-usb-cli [--events] [--iso PATH] [--yes] OPERATION [ARGS] [OPERATION [ARGS]]...\n"
    "       vesk-usb-cli --list-iso PATH\n"
    "\n"
    "Runs operations of the wizard's backend in one process, in order, and prints\n"
    "each result as one JSON line {\"op\":NAME,\"result\":VALUE}.\n"
    "ARGS is a JSON array of the operation's arguments, e.g.  Drives '[true]'.\n"
    "\n"
    "  --events     also print events as JSON lines {\"event\":NAME,\"value\":VALUE}\n"
    "  --iso PATH   the file the open-file dialog answers (otherwise it is cancelled)\n"
    "  --yes        answer the erase and quit questions with yes\n"
    "\n"
    "ConfirmErase and Prepare also take a drive's identifier in place of its record,\n"
    "looked up among all drives, e.g. to prepare a stick from an ISO file:\n"
    "  vesk-usb-cli --iso vesk.iso --yes ChooseISO ConfirmErase '[\"sdb\"]' Prepare '[\"sdb\",\"fresh\"]'\n"
    "  vesk-usb-cli --iso vesk.iso ChooseISO Prepare '[\"sdb\",\"update\"]'\n"
    "\n"
    "A failure prints its text on standard error and exits with status 1.\n"
    "\n"
    "--list-iso PATH prints the image as the wizard reads it, as one JSON object:\n"
    "{\"files\":[{\"path\":P,\"size\":N},...] in walk order, \"total\":N, \"version\":V,\n"
    "\"bios\":B, \"check\":null or why it is no installer image}.\n";

// A signal ends the run like the wizard's Cancel: the job stops after its
// current chunk and cleans up, then the program exits with 128 + the signal.
std::atomic<int> caught{0};
// The handler writes byte 1 to the write end and the watcher thread reads the other end; byte 0,
// written at exit, ends the watcher.
int signalPipe[2] = {-1, -1};

void onSignal(int sig) {
    int none = 0;
    // Only the first signal is kept, so the exit status reflects it: SIGINT gives 128 + 2 = 130.
    caught.compare_exchange_strong(none, sig);
    char c = 1;
    // The handler only writes to the pipe, which is allowed inside a signal handler; App::Cancel
    // runs on the watcher thread.
    [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

// Cancels the app's job for every signal until the program ends.
std::thread watchSignals(vesk::App& app) {
    // Without a pipe no handler is installed and a thread that is not joinable is returned, so
    // signals keep their default action.
    if (!vesk::openPipe(signalPipe)) return {};
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    // SA_RESTART resumes system calls that the signal interrupts in the running job instead of
    // failing them.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM})
        ::sigaction(sig, &sa, nullptr);
    std::thread t([&app] {
        char c;
        // The loop ends on byte 0, on end of file or on a read error.
        while (::read(signalPipe[0], &c, 1) == 1 && c == 1)
            app.Cancel();
    });
    return t;
}

// A word is taken as arguments when it starts with '[', and as an operation name otherwise.
bool isArgs(const std::string& s) { return !s.empty() && s.front() == '['; }

// A drive named by its identifier becomes the drive's current record.
vesk::Expected<vesk::Json> resolveDrive(vesk::App& app, vesk::Json args) {
    using namespace vesk;
    // Arguments that are empty or that already begin with a record pass through unchanged.
    if (args.empty() || !args[0].is_string()) return args;
    std::string id = args[0].get<std::string>();
    // Drives(true) lists all drives, so an identifier resolves even when the default listing would
    // hide that drive.
    auto drives = app.Drives(true);
    if (!drives) return fail(drives.error());
    for (const auto& d : *drives)
        if (d.ID == id) {
            args[0] = toJson(d);
            return args;
        }
    return failf("no drive {}", id);
}

// Exits with 1 only when the image cannot be opened; a failed check is reported in "check" and
// still exits with 0.
int listISO(const std::string& path) {
    using namespace vesk;
    auto iso = openImage(path);
    if (!iso) {
        std::fprintf(stderr, "%s\n", iso.error().what());
        return 1;
    }
    Json files = Json::array();
    for (const auto& f : iso->Files)
        files.push_back(Json{{"path", f.Path}, {"size", f.Size}});
    auto check = iso->check();
    Json out{{"files", std::move(files)},
             {"total", iso->Total},
             {"version", iso->Version()},
             {"bios", iso->HasBIOSBoot()},
             {"check", check ? Json(nullptr) : Json(check.error().message())}};
    std::string line = out.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::fprintf(stdout, "%s\n", line.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    using namespace vesk;
    // This program is its own boot-code helper when it prepares a stick.
    if (argc >= 2 && std::string_view(argv[1]) == "--write-bootcode") {
        // Every word after the flag goes to the helper as it stands, before any other option
        // parsing.
        if (auto r = RunBootCodeHelper(std::vector<std::string>(argv + 2, argv + argc)); !r) {
            std::fprintf(stderr, "%s\n", r.error().what());
            return 1;
        }
        return 0;
    }
    auto fe = std::make_shared<CliFrontend>();
    std::vector<std::pair<std::string, Json>> calls;

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--list-iso") {
            // --list-iso must be followed by exactly one path as the last argument; flags given
            // before it have no effect on the listing.
            if (i + 2 != argc) {
                std::fputs(kUsage, stderr);
                return 2;
            }
            return listISO(argv[i + 1]);
        } else if (a == "--events") {
            fe->printEvents = true;
        } else if (a == "--yes") {
            fe->yes = true;
        } else if (a == "--iso") {
            if (++i >= argc) {
                std::fputs(kUsage, stderr);
                return 2;
            }
            fe->isoPath = argv[i];
        } else if (isArgs(a)) {
            if (calls.empty()) {
                std::fprintf(stderr, "arguments %s follow no operation\n", a.c_str());
                return 2;
            }
            // Parsing does not throw on bad input; a second array for the same operation replaces
            // the first.
            auto parsed = Json::parse(a, nullptr, false);
            if (parsed.is_discarded() || !parsed.is_array()) {
                std::fprintf(stderr, "arguments of %s are not a JSON array: %s\n", calls.back().first.c_str(),
                             a.c_str());
                return 2;
            }
            calls.back().second = parsed;
        } else {
            calls.emplace_back(a, Json::array());
        }
    }
    if (calls.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    // The App is built and started only after parsing, so usage errors exit with 2 before any
    // platform work.
    App app;
    app.startup({Context::background(), fe});
    Operations ops = operations(app);
    std::thread watcher = watchSignals(app);
    // On every return from main after this point, the destructor sends byte 0 and joins the
    // watcher; destroying a joinable std::thread would call std::terminate.
    struct StopWatching {
        std::thread& t;
        ~StopWatching() {
            if (!t.joinable()) return;
            char c = 0;
            [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
            t.join();
        }
    } stopWatching{watcher};
    auto cancelled = [] {
        std::fprintf(stderr, "cancelled\n");
        return 128 + caught.load();
    };
    for (const auto& [name, args] : calls) {
        // Checked before each operation, so a signal that arrives between operations stops the run
        // before the next one starts.
        if (caught) return cancelled();
        auto op = ops.find(name);
        if (op == ops.end()) {
            std::fprintf(stderr, "unknown operation %s\n", name.c_str());
            return 2;
        }
        Json given = args;
        // Only these two operations resolve a drive identifier; a failed lookup exits with 1
        // before the operation runs.
        if (name == "ConfirmErase" || name == "Prepare") {
            auto resolved = resolveDrive(app, args);
            if (!resolved) {
                std::fprintf(stderr, "%s\n", resolved.error().what());
                return 1;
            }
            given = *resolved;
        }
        auto r = op->second(given);
        // A failure after a signal is reported as a cancellation, with status 128 plus the signal,
        // instead of its error text.
        if (!r && caught) return cancelled();
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().what());
            return 1;
        }
        Json line{{"op", name}};
        // An operation without a result prints only {"op":NAME}.
        if (*r) line["result"] = **r;
        fe->printLine(line);
    }
    if (caught) return cancelled();
    return 0;
}
