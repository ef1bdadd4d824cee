/*
 * Builds error chains and searches them: wrap joins lead and cause as "lead: cause" and keeps the
 * cause, so the kind tests look through every level.
 */
#include "util/error.h"

#include <cstring>

namespace vesk {

Error Error::wrap(std::string_view lead, Error cause) {
    Error e(fmt::format("{}: {}", lead, cause.message()));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
}

static bool chainHas(const Error& err, ErrorKind kind) {
    for (const Error* e = &err; e; e = e->cause())
        if (e->kind() == kind) return true;
    return false;
}

bool isCancelled(const Error& err) { return chainHas(err, ErrorKind::cancelled); }
bool isDeadline(const Error& err) { return chainHas(err, ErrorKind::deadline); }

// Lowercased like every other backend message: "no such file or directory".
Error systemError(int errnum) {
    std::string text = std::strerror(errnum);
    // Lowers only a capital first letter followed by a non-capital, so a leading acronym keeps its
    // capitals.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return Error(text);
}

Error systemError(std::string_view lead, int errnum) { return Error::wrap(lead, systemError(errnum)); }

} // namespace vesk
