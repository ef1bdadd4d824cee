/*
 * Builds the name-to-callable table that adapts App's methods to JSON arguments and JSON results.
 * Each entry reads its positional arguments leniently, calls App and converts the answer through
 * toJson, with failures passed on unchanged. The lambdas hold the App by reference, so it must
 * outlive the table.
 */
#include "app/operations.h"

namespace vesk {

namespace {

// A missing index or arguments that are not an array give a shared null value, so callers need no
// bounds check.
const Json& arg(const Json& args, size_t i) {
    static const Json none;
    return args.is_array() && i < args.size() ? args[i] : none;
}

// A missing argument or one that is not a string reads as an empty string.
std::string textArg(const Json& args, size_t i) {
    const Json& a = arg(args, i);
    return a.is_string() ? a.get<std::string>() : std::string();
}

template <typename T> OpResult value(Expected<T> r) {
    if (!r) return fail(r.error());
    return std::optional<Json>(toJson(*r));
}

} // namespace

Operations operations(App& app) {
    Operations ops;
    ops["Info"] = [&app](const Json&) -> OpResult { return std::optional<Json>(toJson(app.Info())); };
    ops["Release"] = [&app](const Json&) { return value(app.Release()); };
    ops["Releases"] = [&app](const Json&) { return value(app.Releases()); };
    ops["Download"] = [&app](const Json& a) { return value(app.Download(textArg(a, 0))); };
    ops["ChooseISO"] = [&app](const Json&) -> OpResult {
        auto r = app.ChooseISO();
        if (!r) return fail(r.error());
        // A cancelled dialog answers JSON null, which still counts as a result, unlike the empty
        // optional of operations that return nothing.
        return std::optional<Json>(*r ? toJson(**r) : Json(nullptr));
    };
    ops["Drives"] = [&app](const Json& a) {
        const Json& show = arg(a, 0);
        // Only a literal JSON true shows all drives; "true", 1 or a missing argument mean false.
        return value(app.Drives(show.is_boolean() && show.get<bool>()));
    };
    ops["ConfirmErase"] = [&app](const Json& a) -> OpResult {
        auto r = app.ConfirmErase(driveFromJson(arg(a, 0)));
        if (!r) return fail(r.error());
        return std::optional<Json>(Json(*r));
    };
    ops["Prepare"] = [&app](const Json& a) { return value(app.Prepare(driveFromJson(arg(a, 0)), textArg(a, 1))); };
    ops["Cancel"] = [&app](const Json&) -> OpResult {
        app.Cancel();
        // An empty optional means no result, so the caller prints no result value.
        return std::optional<Json>();
    };
    ops["Steps"] = [&app](const Json&) -> OpResult { return std::optional<Json>(Json(app.Steps())); };
    ops["OpenGuide"] = [&app](const Json&) -> OpResult {
        app.OpenGuide();
        return std::optional<Json>();
    };
    return ops;
}

} // namespace vesk
