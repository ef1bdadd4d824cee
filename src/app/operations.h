#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/app.h"

namespace vesk {

// What a bound operation answers: a JSON value (null included), nothing for
// operations without a result, or a failure whose text goes to the page unchanged.
using OpResult = Expected<std::optional<Json>>;
// Arguments arrive as a JSON array in the operation's order.
using Operation = std::function<OpResult(const Json& args)>;
using Operations = std::map<std::string, Operation, std::less<>>;

// The table of every operation of App bound to the page, by name.
Operations operations(App& app);

} // namespace vesk
