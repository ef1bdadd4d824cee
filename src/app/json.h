#pragma once

#include <nlohmann/json.hpp>

#include "stick/records.h"

namespace vesk {

using Json = nlohmann::ordered_json;

// Records as the page sees them: keys in record order.
Json toJson(const Info& v);
Json toJson(const Release& v);
Json toJson(const ISOInfo& v);
Json toJson(const Volume& v);
Json toJson(const Drive& v);
Json toJson(const Progress& v);
Json toJson(const Result& v);
Json toJson(const ByteEvent& v);
Json toJson(const std::vector<Release>& v);
Json toJson(const std::vector<Drive>& v);

// A drive passed back by the page, read by key: unknown keys are ignored,
// missing or mistyped ones stay empty.
Drive driveFromJson(const Json& j);

} // namespace vesk
