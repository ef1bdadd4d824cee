/*
 * Finds the running program's own file by reading the /proc/self/exe link, and fails with the
 * error's message.
 */
#include <filesystem>

#include "stick/platform/writer.h"

namespace vesk {

Expected<std::string> executablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return failf("finding the program's own file: {}", ec.message());
    return p.string();
}

} // namespace vesk
