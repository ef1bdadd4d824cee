/*
 * App holds the shell context, the image in use and the single job slot, all guarded by mutex
 * `mu`. `startJob` claims the slot with a cancellable child of the shell's context, and
 * `JobLease::release` hands it back. `Cancel` fires the running job's cancel function.
 * `beforeClose` asks the frontend before quitting, but only while a job is in the preparing state.
 */
#include "app/app.h"

#include "stick/hostarch.h"

namespace vesk {

// The default app uses the native platform both to list drives and to write sticks, and is the
// only constructor here that sets `systemDisks_`.
App::App() : App(nativePlatform()) { systemDisks_ = true; }

App::App(std::shared_ptr<Platform> platform) : App(platform, platform) {}

App::App(std::shared_ptr<DriveLister> drives, std::shared_ptr<StickWriter> writer)
    : drives_(std::move(drives)), writer_(std::move(writer)) {}

void App::startup(ShellContext sc) {
    std::lock_guard lock(mu);
    ctx = std::move(sc);
}

ShellContext App::shell() const {
    std::lock_guard lock(mu);
    return ctx;
}

void App::emit(const std::string& name, const Json& value) const {
    if (auto fe = shell().frontend) fe->emit(name, value);
}

bool App::beforeClose(const ShellContext& sc) {
    {
        std::lock_guard lock(mu);
        if (job != JobState::preparing) return false;
    }
    if (!sc.frontend) return true;
    auto answer = sc.frontend->question({
        .title = "Still writing the stick",
        .message = "Quitting now leaves the stick unusable until you prepare it again. Quit anyway?",
        .buttons = {"Keep writing", "Quit"},
        .defaultButton = "Keep writing",
        .cancelButton = "Keep writing",
    });
    if (!answer) return true;
    // An answer of "Quit" or "Yes" allows the close. Any other answer keeps the app open. No
    // answer at all lets it close.
    return !(*answer == "Quit" || *answer == "Yes");
}

vesk::Info App::Info() { return {kVersion, kHostOS, kGuideURL, HostIsARM()}; }

Expected<JobLease> App::startJob(JobState kind) {
    std::lock_guard lock(mu);
    // Only one job runs at a time, so a second start fails until the first lease is released.
    if (job != JobState::idle) return failf("another task is still running");
    auto [jobCtx, cancelJob] = ctx.ctx.withCancel();
    job = kind;
    cancel = cancelJob;
    return JobLease(this, jobCtx, cancelJob);
}

void JobLease::release() {
    if (!app_) return;
    {
        std::lock_guard lock(app_->mu);
        app_->job = JobState::idle;
        app_->cancel = nullptr;
    }
    // Clearing `app_` makes a second `release` do nothing. The cancel function runs after the lock
    // is dropped.
    app_ = nullptr;
    cancel_(); // frees the context's watch on its parent
}

void App::Cancel() {
    std::lock_guard lock(mu);
    if (cancel) cancel();
}

std::vector<std::string> App::Steps() { return stepNames(); }

void App::OpenGuide() {
    if (auto fe = shell().frontend) fe->openURL(kGuideURL);
}

std::optional<ISOInfo> App::imageInUse() const {
    std::lock_guard lock(mu);
    return iso;
}

} // namespace vesk
