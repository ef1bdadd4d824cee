#pragma once

#include <cstdint>
#include <span>

#include "util/error.h"

namespace vesk {

// An opened device, read and written in whole 512-byte sectors.
class Disk {
public:
    virtual ~Disk() = default;
    virtual Expected<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) = 0;
    virtual Expected<size_t> WriteAt(std::span<const uint8_t> buf, int64_t offset) = 0;
};

// Merges the legacy BIOS boot code into the stick's MBR and writes it,
// sector 0 last, then reads it back.
Status WriteBootCode(Disk& disk, std::span<const uint8_t> blob);

// Sectors from the blob's start up to its last sector holding a non-zero byte (at least 1).
int64_t bootCodeArea(std::span<const uint8_t> blob);

} // namespace vesk
