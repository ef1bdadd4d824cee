/*
 * Runs the helper that writes BIOS boot code to a raw device. RunBootCodeHelper reads the blob
 * file whole and opens the device read-write. It hands the device to WriteBootCode through FdDisk,
 * then fsyncs and closes it. FdDisk maps Disk's positioned reads and writes onto pread and pwrite,
 * with whole retrying until the full span has moved.
 */
#include "stick/helper.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "stick/bootcode.h"

namespace vesk {

namespace {

// Repeats a positioned read or write until all of it is done, the end is
// met or it fails; how many bytes went.
template <typename Step> Expected<size_t> whole(size_t size, Step step) {
    // step gets the count already done, so it can advance both the buffer pointer and the offset;
    // a zero return ends early and the short count is returned for the caller to judge.
    size_t done = 0;
    while (done < size) {
        ssize_t n = step(done);
        // An interrupted call is retried with the same arguments.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(systemError(errno));
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

class FdDisk : public Disk {
public:
    explicit FdDisk(int fd) : fd_(fd) {}
    Expected<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) override {
        return whole(buf.size(), [&](size_t done) {
            return ::pread(fd_, buf.data() + done, buf.size() - done, offset + static_cast<int64_t>(done));
        });
    }
    Expected<size_t> WriteAt(std::span<const uint8_t> buf, int64_t offset) override {
        return whole(buf.size(), [&](size_t done) {
            return ::pwrite(fd_, buf.data() + done, buf.size() - done, offset + static_cast<int64_t>(done));
        });
    }

private:
    int fd_;
};

Expected<std::vector<uint8_t>> readWholeFile(const std::string& path) {
    // Reads 64 KiB at a time until end of file, retrying interrupted reads.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(systemError(fmt::format("open {}", path), errno));
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved before close, which could overwrite it.
            int e = errno;
            ::close(fd);
            return fail(systemError(fmt::format("read {}", path), e));
        }
        if (n == 0) break;
        data.insert(data.end(), buf, buf + n);
    }
    ::close(fd);
    return data;
}

} // namespace

Status RunBootCodeHelper(const std::vector<std::string>& args) {
    // Exactly two arguments are taken: the device path and the blob file path.
    if (args.size() != 2) return failf("usage: {} DEVICE BLOBFILE", "--write-bootcode");
    auto blob = readWholeFile(args[1]);
    if (!blob) return fail(blob.error());

    int fd = ::open(args[0].c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return fail(systemError(fmt::format("open {}", args[0]), errno));
    FdDisk disk(fd);
    // On failure the descriptor is closed without fsync and WriteBootCode's error is returned as
    // it is.
    if (auto r = WriteBootCode(disk, *blob); !r) {
        ::close(fd);
        return r;
    }
    // Both fsync and close always run; when both fail, fsync's error is the one reported, and
    // success needs both to succeed.
    int syncErr = ::fsync(fd) == 0 ? 0 : errno;
    int closeErr = ::close(fd) == 0 ? 0 : errno;
    if (syncErr) return fail(systemError(fmt::format("sync {}", args[0]), syncErr));
    if (closeErr) return fail(systemError(fmt::format("close {}", args[0]), closeErr));
    return {};
}

} // namespace vesk
