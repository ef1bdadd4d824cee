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

private:
    Diskutil tool_;
};

} // namespace vesk
