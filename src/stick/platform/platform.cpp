#include "stick/platform/platform.h"

#include <mutex>

#include "stick/platform/darwin.h"
#include "stick/platform/linux.h"

namespace vesk {

namespace {

std::mutex installedMu;
std::shared_ptr<Platform> installed;

std::shared_ptr<Platform> native() {
#if defined(__APPLE__)
    static const auto p = std::make_shared<DarwinPlatform>();
#else
    static const auto p = std::make_shared<LinuxPlatform>();
#endif
    return p;
}

} // namespace

std::shared_ptr<Platform> platform() {
    std::lock_guard lock(installedMu);
    return installed ? installed : native();
}

bool platformReplaced() {
    std::lock_guard lock(installedMu);
    return installed != nullptr;
}

void setPlatform(std::shared_ptr<Platform> p) {
    std::lock_guard lock(installedMu);
    installed = std::move(p);
}

} // namespace vesk
