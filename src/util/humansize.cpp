/*
 * Picks the largest decimal unit reached: 2,500,000 gives "2 MB", 15,500,000,000 gives "15.5 GB",
 * below a million plain bytes.
 */
#include "util/humansize.h"

#include <fmt/format.h>

namespace vesk {

std::string HumanSize(int64_t n) {
    auto d = static_cast<double>(n);
    if (n >= 1'000'000'000'000) return fmt::format("{:.1f} TB", d / 1e12);
    if (n >= 1'000'000'000) return fmt::format("{:.1f} GB", d / 1e9);
    if (n < 1'000'000) return fmt::format("{} bytes", n);
    return fmt::format("{:.0f} MB", d / 1e6);
}

} // namespace vesk
