#pragma once

#include <cstdint>
#include <string>

#include "support/temp_dir.h"

namespace vesk::test {

// A sparse image file attached as a loop device; detached with its
// partitions, and the file removed, when the object goes (also on failure).
// Needs root. Throws std::runtime_error when a step fails.
class LoopDisk {
public:
    explicit LoopDisk(int64_t size, const std::string& fileName = "stick.img");
    ~LoopDisk();
    LoopDisk(const LoopDisk&) = delete;
    LoopDisk& operator=(const LoopDisk&) = delete;

    const std::string& device() const { return device_; } // /dev/loopN
    std::string id() const;                               // loopN
    std::string partition(int n) const;                   // /dev/loopNpM
    std::string image() const { return image_; }

    // Lays the disk out like a Vesk stick: MBR, 4 GiB FAT32 "VESKBOOT" from
    // sector 2048, exFAT "VESK" on the rest.
    void formatAsStick();

    // Detaches now; later calls do nothing.
    void detach();

private:
    TempDir dir_;
    std::string image_;
    std::string device_;
};

} // namespace vesk::test
