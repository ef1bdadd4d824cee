#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "stick/platform/platform.h"

namespace vesk::test {

// A platform whose drives are records and whose partitions are two folders:
// the pipeline runs for real on files, with no disk involved.
class FakePlatform : public Platform {
public:
    FakePlatform(std::filesystem::path boot, std::filesystem::path data);

    // What the listing answers, and a failure to answer with instead.
    std::vector<Drive> drives;
    std::optional<Error> listError;
    // Failures of the writing steps, when set.
    std::optional<Error> partitionError, locateError, finishError, bootCodeError;
    // Runs inside syncAll: between copying and verifying.
    std::function<void()> onSync;

    Expected<std::vector<Drive>> listDrives() override;
    Expected<std::string> diskLockPath(const Drive& drive) override;
    Expected<Located> partition(const Context& ctx, const LogFunc& log, const Drive& drive) override;
    Expected<Located> locate(const Context& ctx, const LogFunc& log, const Drive& drive) override;
    Expected<std::unique_ptr<Reader>> openUncached(const std::string& path) override;
    void syncAll(const Located& stick) override;
    Status finish(const Context& ctx, const Located& stick) override;
    Status writeBootCode(const Context& ctx, std::span<const uint8_t> code, const LogFunc& log,
                         const Located& stick) override;

    // Every writing step in call order, e.g. "partition disk4", "sync", "finish /dev/disk4".
    std::vector<std::string> calls() const;
    std::vector<uint8_t> bootCode() const;

private:
    void record(std::string call);
    std::filesystem::path boot_, data_;
    mutable std::mutex mu_;
    std::vector<std::string> calls_;
    std::vector<uint8_t> code_;
};

// A drive record that judge() finds eligible: 16 GB USB, 512-byte sectors.
Drive stickDrive(const std::string& id = "disk4", bool vesk = false);

} // namespace vesk::test
