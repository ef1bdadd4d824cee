// The release manifests and the download, as the page calls them.
#include "app/app.h"
#include "stick/release/release.h"

namespace vesk {

namespace {

std::string settingOr(const char* name, const std::string& fallback) {
    std::string v = envSetting(name);
    return v.empty() ? fallback : v;
}

const char* phaseName(DownloadPhase p) {
    switch (p) {
    case DownloadPhase::check:
        return "check";
    case DownloadPhase::wait:
        return "wait";
    case DownloadPhase::resume:
        return "resume";
    case DownloadPhase::download:
        return "download";
    }
    return "download";
}

} // namespace

Expected<vesk::Release> App::Release() {
    // Under the application's own context: no job slot, and Cancel leaves it alone.
    auto r = FetchRelease(shell().ctx, settingOr("VESK_USB_MANIFEST", kLatestURL));
    if (!r) return r;
    std::lock_guard lock(mu);
    release = *r;
    return r;
}

Expected<std::vector<vesk::Release>> App::Releases() {
    auto list = FetchReleases(shell().ctx, settingOr("VESK_USB_RELEASES", kReleasesURL));
    if (!list) return fail(list.error());
    {
        std::lock_guard lock(mu);
        releases = *list;
        release = list->front();
    }
    if (list->size() > 3) list->resize(3);
    return list;
}

std::optional<vesk::Release> App::findRelease(const std::string& version, const std::string& sha256) {
    std::lock_guard lock(mu);
    auto matches = [&](const vesk::Release& r) { return version.empty() ? r.SHA256 == sha256 : r.Version == version; };
    for (const auto& r : releases)
        if (matches(r)) return r;
    if (release && matches(*release)) return release;
    return std::nullopt;
}

Expected<ISOInfo> App::Download(const std::string& version) {
    auto rel = findRelease(version, "");
    if (!rel) return failf("release {} is not known yet", version);
    auto job = startJob();
    if (!job) return fail(job.error());
    const Context& jobCtx = job->ctx();

    auto path = CachePath(*rel);
    if (!path) return fail(path.error());

    // Events carry the phase they belong to: the page counts the rate only
    // on bytes received in this run, not on the kept part checked again.
    std::string phase = "download";
    DownloadOptions opts{.onPhase = [&](DownloadPhase p) {
        phase = phaseName(p);
        // Waiting reports nothing until the other download ends: say so once.
        if (p == DownloadPhase::wait) emit("bytes", toJson(ByteEvent{0, rel->Size, phase}));
    }};
    auto progress = [&](int64_t done, int64_t total) { emit("bytes", toJson(ByteEvent{done, total, phase})); };
    if (auto s = vesk::Download(jobCtx, *rel, *path, progress, opts); !s) {
        if (isCancelled(s.error())) return fail(Error::cancelled());
        return fail(s.error());
    }

    std::vector<vesk::Release> keep;
    {
        std::lock_guard lock(mu);
        keep.assign(releases.begin(), releases.begin() + static_cast<ptrdiff_t>(std::min<size_t>(3, releases.size())));
    }
    if (!keep.empty()) {
        keep.push_back(*rel);
        (void)PruneCache(keep); // a leftover folder costs only space
    }
    return useISO(*path, rel->SHA256, rel);
}

} // namespace vesk
