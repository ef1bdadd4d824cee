/*
 * Answers the front-end calls from command-line settings. Events and results are printed as JSON
 * lines on standard output under one mutex, dialogs are answered from yes and isoPath, and URLs
 * and errors go to standard error.
 */
#include "cli/cli_frontend.h"

namespace vesk {

void CliFrontend::printLine(const Json& j) {
    std::lock_guard lock(out_);
    // Compact output on one line; invalid UTF-8 is replaced instead of throwing. The flush lets a
    // reading script see each line as soon as it is printed.
    std::string line = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

void CliFrontend::emit(const std::string& name, const Json& value) {
    if (printEvents) printLine(Json{{"event", name}, {"value", value}});
}

Expected<std::string> CliFrontend::question(const Question& q) {
    if (!yes) return q.cancelButton;
    // The confirming answer is the button that does not dismiss the dialog.
    for (auto it = q.buttons.rbegin(); it != q.buttons.rend(); ++it)
        if (*it != q.cancelButton) return *it;
    return q.cancelButton;
}

Expected<std::optional<std::string>> CliFrontend::openFile(const OpenFile&) {
    if (isoPath.empty()) return std::optional<std::string>();
    return std::optional<std::string>(isoPath);
}

void CliFrontend::openURL(const std::string& url) { std::fprintf(stderr, "open %s\n", url.c_str()); }

void CliFrontend::logError(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

} // namespace vesk
