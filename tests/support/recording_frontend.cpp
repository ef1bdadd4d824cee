/*
 * Stands in for the front end in tests: every call is recorded into lists, and dialogs are
 * answered from queues the test fills in advance. One mutex guards all state, so backend threads
 * can call in while the test reads. Each getter returns a copy taken under the lock.
 */
#include "support/recording_frontend.h"

namespace vesk::test {

void RecordingFrontend::emit(const std::string& name, const Json& value) {
    std::lock_guard lock(mu_);
    events_.push_back({name, value});
}

Expected<std::string> RecordingFrontend::question(const Question& q) {
    std::lock_guard lock(mu_);
    // The question is recorded even when no answer is queued and the call fails.
    questions_.push_back(q);
    if (questionAnswers_.empty()) return failf("no dialog in tests");
    // Answers are used first in, first out, so they must be queued in the order the questions will
    // be asked.
    auto a = questionAnswers_.front();
    questionAnswers_.pop_front();
    return a;
}

Expected<std::optional<std::string>> RecordingFrontend::openFile(const OpenFile& f) {
    std::lock_guard lock(mu_);
    files_.push_back(f);
    // An empty queue yields an empty optional, the same as a cancelled dialog, not an error.
    if (fileAnswers_.empty()) return std::optional<std::string>();
    auto a = fileAnswers_.front();
    fileAnswers_.pop_front();
    return a;
}

void RecordingFrontend::openURL(const std::string& url) {
    std::lock_guard lock(mu_);
    urls_.push_back(url);
}

// Theme changes are neither recorded nor acted on.
void RecordingFrontend::setTheme(Theme) {}

void RecordingFrontend::logError(const std::string& line) {
    std::lock_guard lock(mu_);
    logs_.push_back(line);
}

void RecordingFrontend::answerQuestion(Expected<std::string> answer) {
    std::lock_guard lock(mu_);
    questionAnswers_.push_back(std::move(answer));
}

void RecordingFrontend::answerFile(Expected<std::optional<std::string>> answer) {
    std::lock_guard lock(mu_);
    fileAnswers_.push_back(std::move(answer));
}

std::vector<RecordingFrontend::Event> RecordingFrontend::events() const {
    std::lock_guard lock(mu_);
    return events_;
}

// Keeps the matching events in their original order.
std::vector<RecordingFrontend::Event> RecordingFrontend::events(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const auto& e : events_)
        if (e.name == name) out.push_back(e);
    return out;
}

std::vector<Frontend::Question> RecordingFrontend::questions() const {
    std::lock_guard lock(mu_);
    return questions_;
}

std::vector<Frontend::OpenFile> RecordingFrontend::fileDialogs() const {
    std::lock_guard lock(mu_);
    return files_;
}

std::vector<std::string> RecordingFrontend::openedURLs() const {
    std::lock_guard lock(mu_);
    return urls_;
}

std::vector<std::string> RecordingFrontend::logLines() const {
    std::lock_guard lock(mu_);
    return logs_;
}

} // namespace vesk::test
