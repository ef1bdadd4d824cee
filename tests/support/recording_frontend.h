#pragma once

#include <deque>
#include <mutex>

#include "app/frontend.h"

namespace vesk::test {

// A front end that records what the backend asked of it and answers dialogs from scripted replies.
class RecordingFrontend : public Frontend {
public:
    struct Event {
        std::string name;
        Json value;
    };

    void emit(const std::string& name, const Json& value) override;
    Expected<std::string> question(const Question& q) override;
    Expected<std::optional<std::string>> openFile(const OpenFile& f) override;
    void openURL(const std::string& url) override;
    void setTheme(Theme t) override;
    void logError(const std::string& line) override;

    // Scripted answers, used in order; when none is left a question fails
    // and the file dialog is cancelled.
    void answerQuestion(Expected<std::string> answer);
    void answerFile(Expected<std::optional<std::string>> answer);

    std::vector<Event> events() const;
    std::vector<Event> events(const std::string& name) const;
    std::vector<Question> questions() const;
    std::vector<OpenFile> fileDialogs() const;
    std::vector<std::string> openedURLs() const;
    std::vector<std::string> logLines() const;

private:
    mutable std::mutex mu_;
    std::vector<Event> events_;
    std::vector<Question> questions_;
    std::vector<OpenFile> files_;
    std::vector<std::string> urls_;
    std::vector<std::string> logs_;
    std::deque<Expected<std::string>> questionAnswers_;
    std::deque<Expected<std::optional<std::string>>> fileAnswers_;
};

} // namespace vesk::test
