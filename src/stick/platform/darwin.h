#pragma once

#include <optional>
#include <string>

#include "stick/platform/diskutil.h"
#include "stick/platform/platform.h"

namespace vesk {

// macOS: everything goes through the disk tool.
class DarwinPlatform : public Platform {
public:
    explicit DarwinPlatform(Diskutil tool = Diskutil()) : tool_(std::move(tool)) {}

    Expected<std::vector<Drive>> listDrives() override;

    // The disk as a drive without volumes, or nothing when it is internal or
    // virtual and so never to be listed.
    Expected<std::optional<Drive>> driveInfo(const Context& ctx, const std::string& id) const;

    const Diskutil& diskutil() const { return tool_; }

    Expected<std::string> diskLockPath(const Drive& drive) override;
    Expected<Located> partition(const Context& ctx, const LogFunc& log, const Drive& drive) override;
    Expected<Located> locate(const Context& ctx, const LogFunc& log, const Drive& drive) override;
    Expected<std::unique_ptr<Reader>> openUncached(const std::string& path) override;
    void syncAll(const Located& stick) override;
    Status finish(const Context& ctx, const Located& stick) override;
    Status writeBootCode(const Context& ctx, std::span<const uint8_t> code, const LogFunc& log,
                         const Located& stick) override;

    // Tests point these at stand-ins; by default the system's runner and this program.
    void setOsascript(std::string path) { osascript_ = std::move(path); }
    void setExecutable(std::string path) { executable_ = std::move(path); }

private:
    Diskutil tool_;
    std::string osascript_ = "/usr/bin/osascript";
    std::string executable_; // empty: the running program
};

} // namespace vesk
