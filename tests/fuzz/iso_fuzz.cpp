// libFuzzer target: any bytes opened as an image must end in a clean error or
// a listing whose files can all be read, never in a crash or a read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "stick/iso/iso.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = memfd_create("iso", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (size > 0 && ::write(fd, data, size) != ssize_t(size)) {
        ::close(fd);
        return 0;
    }
    auto iso = vesk::openImage("/proc/self/fd/" + std::to_string(fd));
    if (iso) {
        (void)iso->check();
        (void)iso->HasBIOSBoot();
        (void)iso->Version();
        int64_t budget = 1 << 20;
        for (const auto& f : iso->Files) {
            if (f.Size > budget) continue;
            budget -= f.Size;
            auto r = iso->ReadFile(f.Path);
            if (r && int64_t(r->size()) != f.Size) __builtin_trap();
        }
        (void)iso->Close();
    }
    ::close(fd);
    return 0;
}
