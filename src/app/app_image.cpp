// Choosing a local installer image, and making a checked image the image in use.
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/app.h"
#include "stick/iso/iso.h"
#include "stick/release/hash.h"

namespace vesk {

// Takes HOME when it is set and non-empty, otherwise the home directory from the password database
// for the current user id. A slash is added only when missing, so both "/home/a" and "/home/a/"
// give "/home/a/Downloads".
std::string downloadsDir() {
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h) {
        home = h;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
        home = pw->pw_dir;
    }
    if (home.empty()) return "";
    if (home.back() != '/') home += '/';
    return home + "Downloads";
}

Expected<std::optional<ISOInfo>> App::ChooseISO() {
    auto fe = shell().frontend;
    if (!fe) return failf("no file dialog can be shown");
    auto chosen = fe->openFile({
        .title = "Choose vesk-local-live.iso",
        .directory = downloadsDir(),
        .filterName = "ISO images (*.iso)",
        .filterPattern = "*.iso",
    });
    if (!chosen) return fail(chosen.error());
    // A dialog answer with no path, or with an empty path, counts as the user cancelling and
    // returns an empty optional rather than a failure.
    if (!*chosen || (*chosen)->empty()) return std::optional<ISOInfo>();
    const std::string path = **chosen;

    // The slot is taken only after the dialog, so a cancelled choice never holds it; the lease
    // frees it on every return below.
    auto job = startJob();
    if (!job) return fail(job.error());
    const Context& jobCtx = job->ctx();

    // Refuse a wrong file before the long hash.
    {
        auto iso = OpenISO(path);
        if (!iso) return fail(iso.error());
        (void)iso->Close();
    }
    // The job's context lets Cancel stop the hash, and each progress step goes to the page as a
    // "bytes" event in phase "check".
    auto digest = HashFile(jobCtx, path, [this](int64_t done, int64_t total) {
        emit("bytes", toJson(ByteEvent{done, total, "check"}));
    });
    if (!digest) {
        if (isCancelled(digest.error())) return fail(Error::cancelled());
        return fail(digest.error());
    }
    // With an empty version the lookup matches by digest, first among the listed releases, then
    // against the latest release.
    auto rel = findRelease("", *digest);
    auto info = useISO(path, *digest, rel);
    if (!info) return fail(info.error());
    return std::optional<ISOInfo>(*info);
}

// The image is opened again to read its version and boot support, and stat gives the size.
// Verified holds only when a known release has the same digest, and then that release's version
// replaces the image's own. The image in use is replaced last, under mu, so any failure keeps the
// previous one.
Expected<ISOInfo> App::useISO(const std::string& path, const std::string& digest,
                              const std::optional<vesk::Release>& rel) {
    auto img = OpenISO(path);
    if (!img) return fail(img.error());
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(systemError(fmt::format("stat {}", path), errno));
    ISOInfo info;
    info.Path = path;
    info.Verified = rel && rel->SHA256 == digest;
    info.Version = img->Version();
    if (info.Verified) info.Version = rel->Version;
    info.SHA256 = digest;
    info.Size = st.st_size;
    info.BIOS = img->HasBIOSBoot();
    (void)img->Close();
    std::lock_guard lock(mu);
    iso = info;
    return info;
}

} // namespace vesk
