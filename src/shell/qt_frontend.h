#pragma once

#include <functional>
#include <mutex>

#include <QPalette>
#include <QPointer>

#include "app/frontend.h"

class QWidget;

namespace vesk {

class Bridge;

// The window's front end for App. Callable from any thread: events are
// queued to the bridge, dialogs run on the GUI thread while the caller waits.
class QtFrontend : public Frontend {
public:
    QtFrontend(Bridge* bridge, QWidget* window);

    // Called on the GUI thread once the event loop has ended: later events
    // are dropped and dialogs fail instead of waiting for a loop that is gone.
    void detach();

    void emit(const std::string& name, const Json& value) override;
    Expected<std::string> question(const Question& q) override;
    Expected<std::optional<std::string>> openFile(const OpenFile& f) override;
    void openURL(const std::string& url) override;
    void setTheme(Theme theme) override;
    void logError(const std::string& line) override;

private:
    // Runs `work` on the GUI thread and waits for its answer.
    template <typename T> Expected<T> onGui(std::function<Expected<T>(QWidget* window)> work);

    std::mutex mu_;
    Bridge* bridge_;
    QWidget* window_;
    QPalette systemPalette_;
};

// Dialogs, on the GUI thread.
Expected<std::string> askQuestion(QWidget* parent, const Frontend::Question& q);
Expected<std::optional<std::string>> chooseFile(QWidget* parent, const Frontend::OpenFile& f);

} // namespace vesk
