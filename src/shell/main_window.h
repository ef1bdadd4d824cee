#pragma once

#include <functional>

#include <QWidget>

namespace vesk {

// The top-level window. Closing it (or quitting) asks `askClose` on a task of
// its own; the window keeps running until the answer lets it close.
class MainWindow : public QWidget {
    Q_OBJECT
public:
    // `askClose` starts the question; its answer comes back through closeAnswered on the GUI thread.
    void setAskClose(std::function<void()> askClose) { askClose_ = std::move(askClose); }

    // true keeps the window open.
    void closeAnswered(bool keepOpen);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::function<void()> askClose_;
    bool asking_ = false;
    bool mayClose_ = false;
};

} // namespace vesk
