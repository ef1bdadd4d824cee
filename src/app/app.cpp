#include "app/app.h"

#include "stick/hostarch.h"

namespace vesk {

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
        if (!busy) return false;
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
    return !(*answer == "Quit" || *answer == "Yes");
}

vesk::Info App::Info() { return {kVersion, kHostOS, kGuideURL, HostIsARM()}; }

Expected<std::pair<Context, std::function<void()>>> App::startJob() {
    std::lock_guard lock(mu);
    if (cancel || busy) return failf("another task is still running");
    auto [jobCtx, cancelJob] = ctx.ctx.withCancel();
    cancel = cancelJob;
    auto releaseJob = [this, cancelJob] {
        {
            std::lock_guard inner(mu);
            cancel = nullptr;
        }
        cancelJob();
    };
    return std::pair{jobCtx, std::function<void()>(releaseJob)};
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
