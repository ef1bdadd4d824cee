#include <map>

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

#include "shell/qt_frontend.h"

namespace vesk {

Expected<std::string> askQuestion(QWidget* parent, const Frontend::Question& q) {
    if (q.buttons.empty()) return failf("a question needs at least one button");
    QMessageBox box(parent);
    box.setIcon(QMessageBox::NoIcon);
    box.setWindowTitle(QString::fromStdString(q.title));
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromStdString(q.message));
    std::map<QAbstractButton*, std::string> labels;
    for (const std::string& label : q.buttons) {
        // One role for all keeps the buttons in the order given; && shows a literal ampersand.
        QPushButton* b =
            box.addButton(QString::fromStdString(label).replace('&', QLatin1String("&&")), QMessageBox::ActionRole);
        labels[b] = label;
        if (label == q.defaultButton) box.setDefaultButton(b);
        if (label == q.cancelButton) box.setEscapeButton(b);
    }
    box.exec();
    auto chosen = labels.find(box.clickedButton());
    return chosen == labels.end() ? std::string() : chosen->second;
}

namespace {

// The folder asked for when it exists, else the home folder. Given a folder
// that is missing, Qt would open its parent and put the missing name into the
// file name box as if the user had typed it.
QString startFolder(const std::string& wanted) {
    QString dir = QString::fromStdString(wanted);
    if (!dir.isEmpty() && QFileInfo(dir).isDir()) return dir;
    return QDir::homePath();
}

} // namespace

Expected<std::optional<std::string>> chooseFile(QWidget* parent, const Frontend::OpenFile& f) {
    QString filter = QString::fromStdString(f.filterName);
    if (!f.filterPattern.empty() && !filter.contains('('))
        filter += QStringLiteral(" (%1)").arg(QString::fromStdString(f.filterPattern));
    QFileDialog dialog(parent, QString::fromStdString(f.title));
    dialog.setDirectory(startFolder(f.directory));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setOptions(QFileDialog::ReadOnly | QFileDialog::DontResolveSymlinks);
    if (!filter.isEmpty()) dialog.setNameFilter(filter);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    QStringList files = dialog.selectedFiles();
    if (files.isEmpty() || files.first().isEmpty()) return std::nullopt;
    return files.first().toStdString();
}

} // namespace vesk
