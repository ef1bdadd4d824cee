// Release manifests and the download: filled in with the download client.
#include "app/app.h"

namespace vesk {

Expected<vesk::Release> App::Release() { return failf("reading releases is not available in this build"); }

Expected<std::vector<vesk::Release>> App::Releases() {
    return failf("reading releases is not available in this build");
}

std::optional<vesk::Release> App::findRelease(const std::string&, const std::string&) { return std::nullopt; }

Expected<ISOInfo> App::Download(const std::string&) { return failf("downloading is not available in this build"); }

} // namespace vesk
