/*
 * Closing is a handshake: the first close is refused while askClose_ runs, and closeAnswered
 * either clears asking_ or sets mayClose_ and closes again.
 */
#include "shell/main_window.h"

#include <QCloseEvent>

namespace vesk {

void MainWindow::closeAnswered(bool keepOpen) {
    asking_ = false;
    if (keepOpen) return;
    mayClose_ = true;
    close();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (mayClose_) {
        event->accept();
        return;
    }
    event->ignore();
    if (asking_) return;
    if (!askClose_) {
        mayClose_ = true;
        event->accept();
        return;
    }
    asking_ = true;
    askClose_();
}

} // namespace vesk
