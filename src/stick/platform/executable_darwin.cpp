#include <cstring>
#include <filesystem>
#include <mach-o/dyld.h>

#include "stick/platform/writer.h"

namespace vesk {

// Inside the app bundle this is "Contents/MacOS/Vesk USB", links resolved, so
// the helper mode runs from the bundle's own executable.
Expected<std::string> executablePath() {
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buf(size, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return failf("cannot find the program's own file");
    buf.resize(std::strlen(buf.c_str()));
    std::error_code ec;
    auto canon = std::filesystem::canonical(buf, ec);
    if (ec) return failf("resolving {}: {}", buf, ec.message());
    return canon.string();
}

} // namespace vesk
