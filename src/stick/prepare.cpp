/*
 * Runs one preparation of a stick from an ISO image. It opens the image, checks and locks the
 * drive, then either erases and partitions it (fresh) or reuses its partitions (update). Next it
 * copies the image to the boot partition, writes a JSON marker and the data folders, flushes,
 * verifies the copy through uncached reads, installs BIOS boot code when the image has it, and
 * ejects. Reporter turns each stage into optional progress and log callbacks, combining steps 0 to
 * 4 by kStepWeights into one overall fraction. Any failure returns at once; the drive lock and the
 * opened image are released when prepare returns.
 */
#include "stick/prepare.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "stick/drives.h"
#include "stick/iso/copy.h"
#include "stick/iso/iso.h"
#include "util/file_lock.h"
#include "util/humansize.h"

namespace vesk {

namespace {

// The marker file's name; it is written at the top of the boot partition.
constexpr const char* kMarkerName = "vesk-usb.json";
// These folders are created on the data partition in both modes; folders that already exist are
// kept.
constexpr const char* kDataFolders[] = {"vesk-logs", "vesk-certs"};

// Holds a reference to the request, so it must not outlive req. When a callback is unset, the
// matching methods do nothing or return an empty function.
class Reporter {
public:
    explicit Reporter(const Request& req) : req_(req) {}

    // f: -1 when the step has no measure of its own, else 0 to 1.
    void step(int s, const std::string& detail, double f, int64_t done = 0, int64_t total = 0) const {
        if (!req_.OnProgress) return;
        // The overall fraction sums the weights of all earlier steps, then adds this step's weight
        // times f when f is above 0, capped at 1. An f of 0 or -1 adds nothing for the current
        // step.
        double overall = 0;
        for (int i = 0; i < s; ++i)
            overall += kStepWeights[i];
        if (f > 0) overall = std::min(1.0, overall + kStepWeights[s] * f);
        req_.OnProgress(Progress{s, f, overall, detail, done, total});
    }
    CopyProgress bytes(int s) const {
        if (!req_.OnProgress) return {};
        return [this, s](int64_t done, int64_t total, const std::string& path) {
            // A total of 0 counts as complete (fraction 1) instead of dividing by zero.
            step(s, path, total > 0 ? double(done) / double(total) : 1.0, done, total);
        };
    }
    void log(const std::string& line) const {
        if (req_.OnLog) req_.OnLog(line);
    }
    LogFunc logFunc() const {
        if (!req_.OnLog) return {};
        // The returned function captures this, so the Reporter must outlive it.
        return [this](const std::string& line) { log(line); };
    }

private:
    const Request& req_;
};

// JSON string with <, > and & escaped, and any byte that is not UTF-8 as U+FFFD.
std::string jsonString(std::string_view s) {
    std::string out = "\"";
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                if (c < 0x20)
                    out += fmt::format("\\u{:04x}", c);
                else
                    out += char(c);
            }
            ++i;
            continue;
        }
        // A well-formed multi-byte sequence is kept as it stands.
        size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
        bool ok = len > 0 && i + len <= s.size();
        // Starts from the payload bits of the lead byte, and each continuation byte adds six more.
        // For example, C3 A9 gives (0x03<<6)|0x29 = 0xE9.
        uint32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (size_t k = 1; ok && k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            ok = (cc & 0xC0) == 0x80;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Rejects overlong three- and four-byte forms, UTF-16 surrogates and code points above
        // U+10FFFF. Two-byte overlong forms are already excluded by the C2 lower bound.
        ok = ok && !(len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) &&
             !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF));
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            // Only the offending lead byte is replaced, and scanning resumes at the next byte, so
            // each stray continuation byte becomes its own U+FFFD.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out + "\"";
}

// Creates or truncates the file with mode 0644. Close is attempted even after a failed write, and
// a write error takes precedence over a close error.
Status writeMarker(const std::string& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(systemError(fmt::format("open {}", path), errno));
    FdWriter w(fd);
    auto r = w.write({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    int closeErr = ::close(fd) == 0 ? 0 : errno;
    if (!r) return fail(Error::wrap(fmt::format("write {}", path), r.error()));
    if (closeErr) return fail(systemError(fmt::format("close {}", path), closeErr));
    return {};
}

Status makeFolder(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return fail(Error(fmt::format("mkdir {}: {}", path, ec.message())));
    ::chmod(path.c_str(), 0755);
    return {};
}

} // namespace

// Splits nanoseconds since the epoch into whole seconds and a fraction, formats the seconds in UTC
// with gmtime_r, and drops trailing zeros from the fraction. A time on a whole second gets no
// fraction.
std::string rfc3339Nano(std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    auto secs = ns / 1000000000;
    auto frac = ns % 1000000000;
    // This keeps the fraction positive for times before the epoch: -1.5 s gives secs -1 and frac
    // -500000000, which becomes secs -2 and frac 500000000.
    if (frac < 0) {
        frac += 1000000000;
        --secs;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (frac) {
        std::string digits = fmt::format("{:09d}", frac);
        // For example, frac 120000000 formats as "120000000" and is trimmed to ".12".
        digits.erase(digits.find_last_not_of('0') + 1);
        out += "." + digits;
    }
    return out + "Z";
}

// Every value goes through jsonString. `version` is the one passed in, the preparation time is in
// UTC, and kVersion fills "tool".
std::string markerJSON(const std::string& version, std::chrono::system_clock::time_point prepared) {
    return fmt::format("{{\n  \"version\": {},\n  \"prepared\": {},\n  \"tool\": {}\n}}\n", jsonString(version),
                       jsonString(rfc3339Nano(prepared)), jsonString(kVersion));
}

// Returns the Result only on success. On failure, whatever prepare had filled in is dropped.
Expected<Result> Prepare(const Context& ctx, DriveLister& drives, StickWriter& writer, const Request& req) {
    Result result;
    if (auto r = prepare(ctx, drives, writer, result, req); !r) return fail(r.error());
    return result;
}

Status prepare(const Context& ctx, DriveLister& drives, StickWriter& writer, Result& result, const Request& req) {
    const Reporter report(req);
    // When OpenImage is set, it is used instead of opening ISOPath.
    auto opened = req.OpenImage ? req.OpenImage() : OpenISO(req.ISOPath);
    if (!opened) return fail(opened.error());
    ISO& iso = *opened; // closed when it goes, on every way out

    std::vector<uint8_t> bootCode;
    // The boot code is read before the drive is touched, so an unreadable boot file fails the run
    // before any erase.
    const bool hasBootCode = iso.HasBIOSBoot();
    if (hasBootCode) {
        auto code = iso.ReadFile(kBIOSBootPath);
        if (!code) return wrapf(code.error(), "reading the BIOS boot code from the ISO");
        bootCode = std::move(*code);
    } else {
        report.log(fmt::format("This ISO has no {}; the stick will boot on UEFI computers only.", kBIOSBootPath));
    }

    report.step(0, "Checking the drive", -1);
    // Looks the drive up again by ID, checks it against the requested drive, and judges
    // eligibility on the fresh record instead of the one from the request.
    auto found = lookupDrive(drives, req.drive.ID);
    if (!found) return fail(found.error());
    if (auto r = sameDrive(req.drive, *found); !r) return fail(r.error());
    Drive drive = std::move(*found);
    judge(drive);
    if (!drive.Eligible) return fail(Error(drive.Reason));

    // Held until the run ends, so that a second run refuses before it writes.
    auto lockPath = writer.diskLockPath(drive);
    if (!lockPath) return fail(lockPath.error());
    auto lock = FileLock::tryTake(*lockPath);
    if (!lock) return fail(lock.error());
    // Here the lock was not taken because another preparation holds it; a failure to try at all
    // was returned just above.
    if (!*lock) return fail(Error(kAnotherPreparation));

    Located stick;
    // Only the modes "fresh" and "update" are accepted. Fresh erases the whole drive, while update
    // keeps the data partition and clears only the boot partition.
    if (req.Mode == "fresh") {
        report.step(0, "Erasing and partitioning " + drive.Name, -1);
        report.log(fmt::format("Erasing {} ({}, {}) and creating {} + {}", drive.Name, HumanSize(drive.Size),
                               drive.Device, kBootLabel, kDataLabel));
        auto m = writer.partition(ctx, report.logFunc(), drive);
        if (!m) return fail(m.error());
        stick = std::move(*m);
    } else if (req.Mode == "update") {
        // Update needs a drive already recognised as a Vesk stick, since it reuses that stick's
        // partitions.
        if (!drive.VeskStick) return failf("this drive is not a Vesk stick; choose \"Erase\" instead");
        report.step(0, "Finding the Vesk partitions", -1);
        auto m = writer.locate(ctx, report.logFunc(), drive);
        if (!m) return fail(m.error());
        stick = std::move(*m);
        report.log(fmt::format("Removing the old installer from {} ({} is kept)", stick.mounts.Boot, kDataLabel));
        if (auto r = ClearDir(stick.mounts.Boot); !r) return fail(r.error());
    } else {
        // The mode is quoted through jsonString, so an empty or odd value shows plainly in the
        // message.
        return failf("unknown mode {}", jsonString(req.Mode));
    }

    const Mounts& mounts = stick.mounts;
    report.log(fmt::format("Boot partition: {}, data partition: {}", mounts.Boot, mounts.Data));

    report.step(1, "", 0, 0, iso.Total);
    // The sums from the copy are kept so the verify step can compare against them.
    auto sums = CopyTo(ctx, iso, mounts.Boot, report.bytes(1));
    if (!sums) return fail(sums.error());

    std::string marker = (std::filesystem::path(mounts.Boot) / kMarkerName).string();
    if (auto r = writeMarker(marker, markerJSON(iso.Version(), std::chrono::system_clock::now())); !r)
        return fail(r.error());

    for (const char* folder : kDataFolders)
        if (auto r = makeFolder((std::filesystem::path(mounts.Data) / folder).string()); !r)
            return wrapf(r.error(), "creating {} on {}", folder, kDataLabel);

    // Buffers are written out to the disk before the uncached verification reads back the copied
    // files.
    writer.syncAll(stick);
    report.log(fmt::format("Copied {} files ({})", iso.Files.size(), HumanSize(iso.Total)));

    report.step(2, "", 0, 0, iso.Total);
    // Verification opens files through the platform's uncached reader and compares their contents
    // against the sums from the copy.
    auto open = [&writer](const std::string& path) { return writer.openUncached(path); };
    if (auto r = VerifyCopy(ctx, open, mounts.Boot, iso.Files, *sums, iso.Total, report.bytes(2)); !r)
        return fail(r.error());

    report.log("All files verified");
    report.step(3, "Installing the boot code", -1);
    // Without boot code, step 3 is still reported and then skipped.
    if (hasBootCode) {
        if (auto r = writer.writeBootCode(ctx, bootCode, report.logFunc(), stick); !r) return fail(r.error());
        report.log("Legacy BIOS boot code installed");
    }

    report.step(4, "Writing out and ejecting", -1);
    // A failed eject does not fail the run. The result records it, and prepare still returns
    // success.
    if (auto r = writer.finish(ctx, stick); !r) {
        result.EjectError = kEjectFailed;
        report.log("Could not eject automatically: " + r.error().message());
    } else {
        result.Ejected = true;
        report.log("Ejected; safe to unplug");
    }
    // Reports step 4 complete with f = 1, which brings the overall fraction to the sum of all
    // weights that were reached, capped at 1.
    report.step(4, "Done", 1);
    return {};
}

} // namespace vesk
