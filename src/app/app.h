#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/frontend.h"
#include "stick/platform/platform.h"
#include "stick/records.h"
#include "util/context.h"

namespace vesk {

// What the shell hands to the start-up hook: the root context of all jobs
// and the front end that carries events and dialogs.
struct ShellContext {
    Context ctx = Context::background();
    std::shared_ptr<Frontend> frontend;
};

// The user's Downloads folder, where the file dialog starts; empty when the
// home directory is unknown.
std::string downloadsDir();

class App;

// What holds the job slot. Only a preparation keeps the window from closing.
enum class JobState { idle, task, preparing };

// The job slot while a job holds it, freed when the lease goes, on every way out.
class JobLease {
public:
    JobLease(JobLease&& o) noexcept : app_(o.app_), ctx_(o.ctx_), cancel_(std::move(o.cancel_)) { o.app_ = nullptr; }
    JobLease& operator=(JobLease&&) = delete;
    JobLease(const JobLease&) = delete;
    ~JobLease() { release(); }

    // Ends with Cancel or when the lease goes.
    const Context& ctx() const { return ctx_; }
    // Frees the slot now.
    void release();

private:
    friend class App;
    JobLease(App* app, Context ctx, std::function<void()> cancel)
        : app_(app), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}
    App* app_;
    Context ctx_;
    std::function<void()> cancel_;
};

// The one service object behind the page. Long jobs take the job slot.
// `mu` guards the fields below it and is only held for short reads and writes.
class App {
public:
    // The platform of this build.
    App();
    explicit App(std::shared_ptr<Platform> platform);
    // Drives listed through one object and sticks written through another.
    App(std::shared_ptr<DriveLister> drives, std::shared_ptr<StickWriter> writer);
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Hooks called by the shell.
    void startup(ShellContext sc);
    // True keeps the program running.
    bool beforeClose(const ShellContext& sc);

    // Operations bound to the page.
    vesk::Info Info();
    Expected<vesk::Release> Release();
    Expected<std::vector<vesk::Release>> Releases();
    Expected<ISOInfo> Download(const std::string& version);
    // Nothing when the user cancelled the file dialog.
    Expected<std::optional<ISOInfo>> ChooseISO();
    Expected<std::vector<Drive>> Drives(bool showAll);
    Expected<bool> ConfirmErase(const Drive& drive);
    Expected<vesk::Result> Prepare(const Drive& drive, const std::string& mode);
    void Cancel();
    std::vector<std::string> Steps();
    void OpenGuide();

    // Takes the job slot for a task or a preparation.
    Expected<JobLease> startJob(JobState kind = JobState::task);

    // The shell context stored by startup (empty front end before it).
    ShellContext shell() const;
    // Emits an event through the shell, if one is attached.
    void emit(const std::string& name, const Json& value) const;

    // The image in use, if any.
    std::optional<ISOInfo> imageInUse() const;

private:
    friend struct AppTestPeer;
    friend class JobLease;
    // A known release by version, or by digest when the version is empty.
    std::optional<vesk::Release> findRelease(const std::string& version, const std::string& sha256);
    // Opens the image and makes it the image in use; shared last step of ChooseISO and Download.
    Expected<ISOInfo> useISO(const std::string& path, const std::string& digest,
                             const std::optional<vesk::Release>& rel);

    const std::shared_ptr<DriveLister> drives_;
    const std::shared_ptr<StickWriter> writer_;
    bool systemDisks_ = false; // the platform of this build, not one put in by a caller
    ShellContext ctx;
    mutable std::mutex mu;
    JobState job = JobState::idle;
    std::function<void()> cancel; // of the running job
    std::optional<vesk::Release> release;
    std::vector<vesk::Release> releases;
    std::string confirmed;
    std::optional<ISOInfo> iso;
};

} // namespace vesk
