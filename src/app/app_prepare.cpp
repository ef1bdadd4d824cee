// Erase confirmation and preparation of a stick.
#include <cmath>
#include <tuple>

#include "app/app.h"
#include "app/confirm.h"
#include "stick/prepare.h"
#include "stick/privileged/runner.h"
#include "util/humansize.h"

namespace vesk {

// Labels "A" and "B" give “A” and “B”; a drive with no labelled volume is called by its Name.
std::string stickName(const Drive& d) {
    std::string name;
    for (const auto& v : d.Volumes) {
        if (v.Label.empty()) continue;
        if (!name.empty()) name += " and ";
        name += "\u201c" + v.Label + "\u201d";
    }
    return name.empty() ? d.Name : name;
}

std::string eraseQuestion(const Drive& d) {
    std::string mounts;
    for (const auto& v : d.Volumes)
        if (!v.Mount.empty()) mounts += (mounts.empty() ? ", " : " ") + v.Mount;
    return fmt::format("Everything on {} ({}, {}{}) will be deleted. This cannot be undone.\n\nErase it and create "
                       "the Vesk stick?",
                       stickName(d), d.Name, HumanSize(d.Size), mounts);
}

std::string elapsedText(std::chrono::duration<double> elapsed) {
    long long s = std::llround(elapsed.count()); // halves away from zero
    if (s < 60) return fmt::format("{}s", s);
    // 3725 seconds gives 3725/3600 = 1 hour, 125/60 = 2 minutes and 5 seconds, so "1h2m5s".
    if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
    return fmt::format("{}h{}m{}s", s / 3600, s % 3600 / 60, s % 60);
}

Expected<bool> App::ConfirmErase(const Drive& drive) {
    auto fe = shell().frontend;
    if (!fe) return failf("no window to ask in");
    std::string name = stickName(drive);
    auto answer = fe->question({
        .title = "Erase " + name + "?",
        .message = eraseQuestion(drive),
        .buttons = {"Cancel", "Erase"},
        .defaultButton = "Cancel",
        .cancelButton = "Cancel",
    });
    if (!answer) return fail(answer.error());
    // Either label counts as consent; any other answer, the empty one included, refuses.
    bool yes = *answer == "Erase" || *answer == "Yes";
    // Every answer clears the earlier consent, so a refusal after a yes leaves none; a yes stores
    // the token of this drive for the next Prepare.
    std::lock_guard lock(mu);
    confirmed.clear();
    if (yes) confirmed = consentToken(drive);
    return yes;
}

Expected<vesk::Result> App::Prepare(const Drive& drive, const std::string& mode) {
    // The slot first: a refused call leaves the consent for the next one.
    auto job = startJob(JobState::preparing);
    if (!job) return fail(job.error());
    std::string isoPath, consent;
    {
        std::lock_guard lock(mu);
        if (!iso) return failf("no installer ISO has been chosen");
        // The token is taken out under the lock, so consent serves a single preparation even when
        // a check below fails. Only "fresh" mode requires it to match this drive.
        std::string token = std::move(confirmed);
        confirmed.clear(); // used up, whatever follows
        if (mode == "fresh" && token != consentToken(drive)) return failf("erasing was not confirmed");
        isoPath = iso->Path;
        consent = std::move(token);
    }

    Request req{
        .drive = drive,
        .ISOPath = isoPath,
        .Mode = mode,
        .OnProgress = [this](const Progress& p) { emit("progress", toJson(p)); },
        .OnLog = [this](const std::string& line) { emit("log", Json(line)); },
        .OpenImage = {},
        .Consent = consent,
    };
    auto start = std::chrono::steady_clock::now();
    // Cancel stops a preparation after its current chunk.
    auto result = prepareStick(job->ctx(), *drives_, *writer_, req, systemDisks_);
    // The elapsed time, measured on the steady clock, is logged only when the preparation
    // succeeds.
    if (result) emit("log", Json("Finished in " + elapsedText(std::chrono::steady_clock::now() - start)));
    return result;
}

} // namespace vesk
