#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include <QObject>
#include <QString>
#include <QStringList>

#include "app/operations.h"

namespace vesk {

// Threads of the shell's tasks (calls, the start-up and close hooks), counted
// so that shutdown knows whether any of them still runs.
class Tasks {
public:
    Tasks();
    void run(std::function<void()> work);
    // True when no task is left within `timeout`.
    bool waitIdle(std::chrono::milliseconds timeout);

private:
    struct State {
        std::mutex mu;
        std::condition_variable idle;
        int active = 0;
    };
    std::shared_ptr<State> state_;
};

// Posts work to the thread of one object until closed. Tasks keep a copy:
// once closed, nothing more is posted, so the object may go while they run.
class Poster {
public:
    explicit Poster(QObject* target);
    // Thread-safe; a no-op once closed.
    void post(std::function<void()> work) const;
    void close();

private:
    struct State {
        std::mutex mu;
        QObject* target;
    };
    std::shared_ptr<State> state_;
};

class Frontend;

// The one object the page sees on the web channel. Every call runs on a task
// of its own; its answer and every event reach the page through the GUI
// thread's queue, so the page sees them in the order they were produced.
class Bridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList operations READ operationNames CONSTANT)

public:
    // Calls wait for `started` (the start-up hook) before they run.
    Bridge(Operations ops, Tasks& tasks, std::shared_future<void> started, QObject* parent = nullptr);

    void setFrontend(std::shared_ptr<Frontend> frontend) { frontend_ = std::move(frontend); }
    QStringList operationNames() const;

    // Thread-safe: queues a named event with its JSON text for the page.
    void postEvent(const QString& name, const QString& json);
    // Once the window has closed: running calls no longer answer.
    void detach() { poster_.close(); }

public Q_SLOTS:
    // An operation by name with a JSON array of arguments; answered by done or failed.
    void call(int id, const QString& op, const QString& args);
    // An error line from the page for the shell's log.
    void log(const QString& text);
    // "light", "dark", anything else follows the system.
    void setTheme(const QString& theme);

Q_SIGNALS:
    // `json` is empty for an operation without a result.
    void done(int id, const QString& json);
    void failed(int id, const QString& text);
    void event(const QString& name, const QString& json);

private:
    Operations ops_;
    Tasks& tasks_;
    std::shared_future<void> started_;
    std::shared_ptr<Frontend> frontend_;
    Poster poster_{this};
};

// Operations the window tests call through the real bridge: events on demand,
// a gate that holds one call until another opens it, and the shell's dialogs
// as the backend asks for them. Added only when
// VESK_USB_TEST_HOOKS=1.
void addTestOperations(Operations& ops, App& app);

} // namespace vesk
