#include "shell/qt_frontend.h"

#include <future>

#include <QApplication>
#include <QDesktopServices>
#include <QStyle>
#include <QThread>
#include <QUrl>
#include <QWidget>

#include "shell/bridge.h"

namespace vesk {

QtFrontend::QtFrontend(Bridge* bridge, QWidget* window)
    : bridge_(bridge), window_(window), systemPalette_(QApplication::palette()) {}

void QtFrontend::detach() {
    std::lock_guard lock(mu_);
    bridge_ = nullptr;
    window_ = nullptr;
}

void QtFrontend::emit(const std::string& name, const Json& value) {
    QString json = QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
    // Posting under the lock keeps the page's order equal to the order of emit calls.
    std::lock_guard lock(mu_);
    if (bridge_) bridge_->postEvent(QString::fromStdString(name), json);
}

template <typename T> Expected<T> QtFrontend::onGui(std::function<Expected<T>(QWidget* window)> work) {
    std::future<Expected<T>> answer;
    {
        std::lock_guard lock(mu_);
        if (!window_) return failf("the window is closed");
        if (QThread::currentThread() == window_->thread()) return work(window_);
        // Only the queued call owns the promise: should the loop end before it
        // runs, dropping it breaks the promise and the caller is not left waiting.
        auto promise = std::make_shared<std::promise<Expected<T>>>();
        answer = promise->get_future();
        QMetaObject::invokeMethod(
            window_, [promise = std::move(promise), work, w = window_] { promise->set_value(work(w)); },
            Qt::QueuedConnection);
    }
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return failf("the window is closed");
    }
}

Expected<std::string> QtFrontend::question(const Question& q) {
    return onGui<std::string>([q](QWidget* window) { return askQuestion(window, q); });
}

Expected<std::optional<std::string>> QtFrontend::openFile(const OpenFile& f) {
    return onGui<std::optional<std::string>>([f](QWidget* window) { return chooseFile(window, f); });
}

void QtFrontend::openURL(const std::string& url) {
    QUrl u(QString::fromStdString(url));
    // Only web addresses go to the browser; anything else could start a local program.
    if (!u.isValid() || (u.scheme() != QLatin1String("https") && u.scheme() != QLatin1String("http"))) {
        logError("not opening " + url + ": not a web address");
        return;
    }
    (void)onGui<void>([u](QWidget*) -> Status {
        QDesktopServices::openUrl(u);
        return {};
    });
}

void QtFrontend::setTheme(Theme theme) {
#ifdef Q_OS_MACOS
    // The window follows the system's appearance on macOS.
    (void)theme;
#else
    QPalette palette = systemPalette_;
    if (theme == Theme::dark)
        palette = QPalette(QColor(0x2a, 0x2d, 0x33), QColor(0x10, 0x12, 0x16));
    else if (theme == Theme::light)
        palette = QApplication::style()->standardPalette();
    (void)onGui<void>([palette](QWidget*) -> Status {
        QApplication::setPalette(palette);
        return {};
    });
#endif
}

void QtFrontend::logError(const std::string& line) { qCritical().noquote() << QString::fromStdString(line); }

} // namespace vesk
