#pragma once

#include <cstdio>
#include <mutex>

#include "app/frontend.h"

namespace vesk {

// The terminal's front end: events as JSON lines, dialogs answered from flags.
class CliFrontend : public Frontend {
public:
    bool printEvents = false;
    std::string isoPath; // answer to the open-file dialog; empty cancels it
    bool yes = false;    // confirm erase and quit questions

    void emit(const std::string& name, const Json& value) override;
    Expected<std::string> question(const Question& q) override;
    Expected<std::optional<std::string>> openFile(const OpenFile& f) override;
    void openURL(const std::string& url) override;
    void setTheme(Theme) override {}
    void logError(const std::string& line) override;

    void printLine(const Json& j);

private:
    std::mutex out_;
};

} // namespace vesk
