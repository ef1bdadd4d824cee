#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "stick/records.h"
#include "util/context.h"
#include "util/error.h"
#include "util/io.h"
#include "util/text.h"

namespace vesk {

// The stick's boot partition: 8388608 sectors of 512 bytes (4 GiB) on every drive.
inline constexpr int64_t kBootSectors = 8388608;
inline constexpr const char* kBootLabel = "VESKBOOT";
inline constexpr const char* kDataLabel = "VESK";

// One finished log line for the user.
using LogFunc = std::function<void(const std::string& line)>;

// Mount points of a located stick, boot partition first.
struct Mounts {
    std::string Boot;
    std::string Data;
};

// This run's stick as partitioning or locating found it; the later steps
// take it rather than the platform remembering it.
struct Located {
    Drive drive;
    Mounts mounts;
    // Device nodes of the boot and data partitions, where the system names them.
    std::vector<std::string> partitions;
};

// The writing half of the platform: laying out, finding and finishing a
// stick. Every system provides all of it.
class StickWriter {
public:
    virtual ~StickWriter() = default;

    // The file whose lock keeps a second preparation of this drive out,
    // from this process or any other, for as long as one runs.
    virtual Expected<std::string> diskLockPath(const Drive& drive) = 0;
    // Erases the drive into the stick's layout, logs the tool's last line and locates.
    virtual Expected<Located> partition(const Context& ctx, const LogFunc& log, const Drive& drive) = 0;
    // Finds the VESKBOOT and VESK partitions of the drive and mounts them where needed.
    virtual Expected<Located> locate(const Context& ctx, const LogFunc& log, const Drive& drive) = 0;
    // A file opened read-only with the system's data cache off for it.
    virtual Expected<std::unique_ptr<Reader>> openUncached(const std::string& path) = 0;
    // Writes every file system's buffers out to the stick's disk.
    virtual void syncAll(const Located& stick) = 0;
    // Flushes and ejects the drive.
    virtual Status finish(const Context& ctx, const Located& stick) = 0;
    // Installs the legacy BIOS boot code through the privileged helper.
    virtual Status writeBootCode(const Context& ctx, std::span<const uint8_t> code, const LogFunc& log,
                                 const Located& stick) = 0;
};

// A read-only file that bypasses the page cache: F_NOCACHE where the
// system has it, else direct reads (bouncing unaligned buffers through an
// aligned one), else dropping the file's cached pages before reading.
Expected<std::unique_ptr<Reader>> openUncachedFile(const std::string& path);

// The standard single-quote form for a POSIX shell.
std::string shellQuote(std::string_view s);

// An AppleScript string literal: backslashes doubled and double quotes
// escaped in one pass.
std::string appleScriptString(std::string_view s);

// The absolute path of the running program.
Expected<std::string> executablePath();
// `preset` when set (tests), else the running program's own path.
Expected<std::string> executablePath(const std::string& preset);

// Writes the bytes to a new file "vesk-bios-*.img" in the temporary
// directory; the file is removed when the returned object goes.
class TempBlob {
public:
    static Expected<TempBlob> create(std::span<const uint8_t> bytes);
    TempBlob(TempBlob&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    TempBlob& operator=(TempBlob&&) = delete;
    ~TempBlob();
    const std::string& path() const { return path_; }

private:
    explicit TempBlob(std::string p) : path_(std::move(p)) {}
    std::string path_;
};

// What a boot code step hands its privileged helper: the program to run
// (`preset`, else this one) and the code in a file of its own.
struct BootCodeHandoff {
    std::string program;
    TempBlob code;
};
Expected<BootCodeHandoff> bootCodeHandoff(const std::string& preset, std::span<const uint8_t> code);

inline constexpr const char* kPromptCancelled =
    "the password prompt was cancelled; the stick will still start on UEFI computers, run again to add legacy "
    "BIOS support";

} // namespace vesk
