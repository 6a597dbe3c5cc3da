/*
 * Shows the quit guard's dialogs as modal QMessageBox windows over the parent widget, each
 * blocking in exec() until it is dismissed. Warnings and critical alerts share alert, which has
 * one accept button. askPassword adds a masked line edit to the box's own layout and returns its
 * text only when the quit button was clicked.
 */
#include "app/QtQuitPrompts.h"

#include <QGridLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

namespace velmora {

namespace {

void alert(QWidget* parent, QMessageBox::Icon icon, const std::string& title,
           const std::string& message) {
    QMessageBox box(icon, QString::fromStdString(title), QString::fromStdString(message),
                    QMessageBox::NoButton, parent);
    // Plain text keeps titles and messages from being read as rich text.
    box.setTextFormat(Qt::PlainText);
    box.setObjectName("quitAlert");
    auto* ok = box.addButton("好", QMessageBox::AcceptRole);
    box.setDefaultButton(ok);
    // Escape and the close button map to the same button, so every way of dismissing the box has
    // one outcome.
    box.setEscapeButton(ok);
    box.exec();
}

}  // namespace

void QtQuitPrompts::showWarning(const std::string& title, const std::string& message) {
    alert(parent, QMessageBox::Warning, title, message);
}

void QtQuitPrompts::showCritical(const std::string& title, const std::string& message) {
    alert(parent, QMessageBox::Critical, title, message);
}

std::optional<std::string> QtQuitPrompts::askPassword(const std::string& title,
                                                      const std::string& message) {
    QMessageBox box(QMessageBox::Warning, QString::fromStdString(title),
                    QString::fromStdString(message), QMessageBox::NoButton, parent);
    box.setTextFormat(Qt::PlainText);
    box.setObjectName("quitPasswordPrompt");
    // The box is the field's parent and owns it; the text is read before the box goes out of
    // scope.
    auto* field = new QLineEdit(&box);
    field->setObjectName("quitPasswordField");
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText("退出密碼");
    field->setFixedSize(240, 24);
    // The message box lays out its own grid: the field goes under the text.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        // The field goes into a new row that spans every column of the grid.
        grid->addWidget(field, grid->rowCount(), 0, 1, grid->columnCount());
    }
    auto* quit = box.addButton("退出", QMessageBox::AcceptRole);
    auto* cancel = box.addButton("取消", QMessageBox::RejectRole);
    box.setDefaultButton(quit);
    box.setEscapeButton(cancel);
    field->setFocus();
    box.exec();
    // Escape, closing the box or cancel all give none; an empty field after quit still gives an
    // empty string.
    if (box.clickedButton() != quit) return std::nullopt;
    return field->text().toStdString();
}

}  // namespace velmora
