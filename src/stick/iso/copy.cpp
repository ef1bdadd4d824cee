/*
 * Copies every file of an opened ISO into a folder on the stick, verifies the copies, and empties
 * a folder. CopyTo walks the image's files in order and creates parent folders. It streams each
 * file through a Pipeline into both a SHA-256 digest and the destination, and records each digest
 * in Sums. VerifyCopy reopens each copy through the caller's opener, hashes it with the same
 * pipeline shape and compares it with Sums and the listed size. Progress is one running count
 * across all files.
 */
#include "stick/iso/copy.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "stick/platform/platform.h"
#include "stick/platform/writer.h"
#include "util/pipeline.h"
#include "util/sha256.h"
#include "util/unique_fd.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

// Turns a per-file count into base + done over the run's total. It captures progress and path by
// reference, so the returned function must not outlive them; an empty callback gives an empty
// function.
ProgressFunc fileProgress(const CopyProgress& progress, int64_t base, int64_t total, const std::string& path) {
    if (!progress) return {};
    return [&progress, base, total, &path](int64_t done, int64_t) { progress(base + done, total, path); };
}

// mkdir -p with 0755, failing with the system's words.
Status makeDirs(const fs::path& dir) {
    // Calls mkdir on each prefix ending before a '/' and on the full path, accepting EEXIST; e.g.
    // "/a/b" tries "/a" then "/a/b". EEXIST also covers a file in the way, so a final stat checks
    // for a folder.
    std::string path = dir.string();
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/') continue;
        std::string prefix = path.substr(0, i);
        if (::mkdir(prefix.c_str(), 0755) == 0 || errno == EEXIST) continue;
        return fail(systemError(fmt::format("mkdir {}", prefix), errno));
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(systemError(fmt::format("mkdir {}", path), errno));
    if (!S_ISDIR(st.st_mode)) return fail(systemError(fmt::format("mkdir {}", path), ENOTDIR));
    return {};
}

// Copy and verify: 1 MiB chunks, four in flight, so reading, hashing and
// the stick's writes overlap while memory stays flat.
constexpr PipelineShape kFileShape{};

} // namespace

Expected<Sums> CopyTo(const Context& ctx, const ISO& iso, const std::string& target, const CopyProgress& progress) {
    Sums sums;
    int64_t running = 0;
    for (const ISOFile& f : iso.Files) {
        // Cancellation is checked only between files, not within one.
        if (auto e = ctx.err()) return fail(*e);
        fs::path dst = fs::path(target) / f.Path;
        if (auto r = makeDirs(dst.parent_path()); !r) return fail(r.error());

        auto src = iso.OpenFile(f.Path);
        if (!src) return wrapf(src.error(), "reading {} from the ISO", f.Path);
        // An existing file is truncated and overwritten; mode 0666 is narrowed by the process
        // umask.
        int fd = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0)
            return wrapf(systemError(fmt::format("open {}", dst.string()), errno), "writing {} to the stick", f.Path);

        UniqueFd file(fd);
        Sha256Writer digest;
        FdWriter out(fd);
        auto fileReports = fileProgress(progress, running, iso.Total, f.Path);
        Pipeline pipe(kFileShape, &digest, &out, 0, fileReports, iso.Total);
        (void)pipe.pump(ctx, **src);
        auto copied = pipe.finish();
        // The source is released and the file closed before any result is checked, so both happen
        // on every path.
        src->reset();
        int closeErr = file.close();
        if (!copied) return wrapf(copied.error().err, "writing {} to the stick", f.Path);
        if (closeErr)
            return wrapf(systemError(fmt::format("close {}", dst.string()), closeErr), "writing {} to the stick",
                         f.Path);
        // A byte count other than the listed size fails even when nothing reported an error.
        if (*copied != f.Size) return failf("copying {}: wrote {} of {} bytes", f.Path, *copied, f.Size);
        auto sum = digest.hex();
        if (!sum) return wrapf(sum.error(), "writing {} to the stick", f.Path);
        // A last report marks this file complete before the running total moves on.
        if (fileReports) fileReports(*copied, iso.Total);
        sums[f.Path] = *sum;
        running += *copied;
    }
    return sums;
}

Status VerifyCopy(const Context& ctx, const OpenUncached& open, const std::string& target,
                  const std::vector<ISOFile>& files, const Sums& sums, int64_t total, const CopyProgress& progress) {
    int64_t running = 0;
    for (const ISOFile& f : files) {
        std::string path = (fs::path(target) / f.Path).string();
        auto src = open(path);
        if (!src) return wrapf(src.error(), "verifying {}", f.Path);
        Sha256Writer digest;
        auto reports = fileProgress(progress, running, total, f.Path);
        // With no writer, the pipeline only feeds the digest.
        Pipeline pipe(kFileShape, &digest, nullptr, 0, reports, total);
        (void)pipe.pump(ctx, **src);
        auto read = pipe.finish();
        src->reset();
        if (!read) return wrapf(read.error().err, "verifying {}", f.Path);
        auto sum = digest.hex();
        if (!sum) return wrapf(sum.error(), "verifying {}", f.Path);
        if (reports) reports(*read, total);
        auto want = sums.find(f.Path);
        // A file missing from Sums, a wrong length and a different digest all fail with the same
        // message.
        if (want == sums.end() || *read != f.Size || *sum != want->second)
            return failf("{} on the stick does not match the ISO; the stick may be faulty", f.Path);
        running += *read;
    }
    return {};
}

// Lists every entry first and removes them afterwards in sorted order, so removal never runs
// during the iteration. A listing error returns before anything is removed.
Status ClearDir(const std::string& dir) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        entries.push_back(it->path());
    if (ec) return fail(Error(fmt::format("reading {}: {}", dir, ec.message())));
    std::sort(entries.begin(), entries.end());

    std::vector<std::string> failures;
    for (const auto& e : entries) {
        if (equalFold(e.filename().string(), "System Volume Information")) continue;
        // Linux's FUSE FAT driver shows the volume label as an empty file;
        // removing it would strip the partition of its name.
        std::error_code st;
        // Only an empty regular file named after the boot label is kept; a folder or a non-empty
        // file of that name is removed.
        if (equalFold(e.filename().string(), kBootLabel) && fs::is_regular_file(e, st) && fs::file_size(e, st) == 0)
            continue;
        std::error_code rm;
        fs::remove_all(e, rm);
        if (rm) failures.push_back(fmt::format("removing {}: {}", e.string(), rm.message()));
    }
    // All failures are joined with newlines into one error.
    if (failures.empty()) return {};
    std::string text = failures.front();
    for (size_t i = 1; i < failures.size(); ++i)
        text += "\n" + failures[i];
    return fail(Error(text));
}

} // namespace vesk
