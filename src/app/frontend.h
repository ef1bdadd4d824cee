#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/json.h"
#include "util/error.h"

namespace vesk {

// What the backend needs of whichever front end carries it (the window, the
// terminal, a test double). Every method may be called from any thread.
class Frontend {
public:
    virtual ~Frontend() = default;

    // Delivers a named event to the page's subscribers, in emission order.
    virtual void emit(const std::string& name, const Json& value) = 0;

    struct Question {
        std::string title;
        std::string message;
        std::vector<std::string> buttons; // in display order
        std::string defaultButton;        // Return
        std::string cancelButton;         // Escape
    };
    // The label of the button chosen; may be empty. Fails when no dialog can be shown.
    virtual Expected<std::string> question(const Question& q) = 0;

    struct OpenFile {
        std::string title;
        std::string directory;     // where the dialog starts
        std::string filterName;    // e.g. "ISO images (*.iso)"
        std::string filterPattern; // e.g. "*.iso"
    };
    // The chosen existing file, nothing when the user cancelled, or a failure.
    virtual Expected<std::optional<std::string>> openFile(const OpenFile& f) = 0;

    // Opens an address in the user's default browser; failures are not reported.
    virtual void openURL(const std::string& url) = 0;

    enum class Theme { light, dark, system };
    virtual void setTheme(Theme theme) = 0;

    // An error line in the shell's log.
    virtual void logError(const std::string& line) = 0;
};

} // namespace vesk
