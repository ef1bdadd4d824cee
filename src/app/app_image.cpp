// Choosing a local installer image: filled in with the image reader.
#include "app/app.h"

namespace vesk {

Expected<std::optional<ISOInfo>> App::ChooseISO() {
    return failf("choosing an image is not available in this build");
}

Expected<ISOInfo> App::useISO(const std::string&, const std::string&, const std::optional<vesk::Release>&) {
    return failf("opening an image is not available in this build");
}

} // namespace vesk
