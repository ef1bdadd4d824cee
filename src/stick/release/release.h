#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stick/records.h"
#include "util/context.h"
#include "util/error.h"

namespace vesk {

#ifndef VESK_DOWNLOAD_HOST
#define VESK_DOWNLOAD_HOST "download.quarn.org"
#endif

// Where the manifests are read from unless VESK_USB_MANIFEST / VESK_USB_RELEASES say otherwise.
inline const std::string kLatestURL = "https://" VESK_DOWNLOAD_HOST "/installer/latest.json";
inline const std::string kReleasesURL = "https://" VESK_DOWNLOAD_HOST "/installer/releases.json";

// How long one manifest read may take, the body included.
inline constexpr std::chrono::seconds kManifestDeadline{30};
// How much of a manifest is read at most.
inline constexpr size_t kManifestLimit = 1 << 20;

// The entry check: normalises the digest in place, then names the first
// broken rule.
Status check(Release& r);

// One GET of a JSON document; `decode` fills the caller's record from the
// first JSON value of the body. A decode failure counts as invalid JSON.
Status fetchJSON(const Context& ctx, const std::string& url, const std::function<Status(const nlohmann::json&)>& decode,
                 std::chrono::steady_clock::duration deadline = kManifestDeadline);

// The latest release, checked.
Expected<Release> FetchRelease(const Context& ctx, const std::string& url);
// The valid entries of the release list, in manifest order; never empty.
Expected<std::vector<Release>> FetchReleases(const Context& ctx, const std::string& url);

// The value of an environment variable; empty when unset.
std::string envSetting(const char* name);

// The download cache.
std::string safeVersion(const std::string& version);
Expected<std::string> cacheDir();
Expected<std::string> CachePath(const Release& r);
// Removes the version folders of every release not in `keep`; other files stay.
Status PruneCache(const std::vector<Release>& keep);

inline constexpr const char* kImageName = "vesk-local-live.iso";

// What a download is doing; the progress reports that follow belong to it.
enum class DownloadPhase {
    check,    // hashing a complete image found in the cache
    wait,     // another process downloads this release; no reports until it ends
    resume,   // hashing the part kept from an earlier attempt
    download, // receiving; reports continue from the kept part's length
};

inline constexpr std::chrono::seconds kStallTimeout{60};

struct DownloadOptions {
    std::function<void(DownloadPhase)> onPhase = {}; // may be empty
    // Nothing arriving for this long ends the download; the part stays.
    std::chrono::steady_clock::duration stallAfter = kStallTimeout;
    // Wait for another process's download of the same release, else fail at once.
    bool waitForOther = true;
};

// Makes the file at `path` a complete copy of the release whose digest
// matched, reusing or resuming what is there. The cache entry is locked
// against other processes for the whole download.
Status Download(const Context& ctx, const Release& r, const std::string& path, const ProgressFunc& progress,
                const DownloadOptions& opts = {});

} // namespace vesk
