#pragma once

#include <QDialog>
#include <QWidget>
#include <functional>

class QLineEdit;
class QPushButton;
class QSlider;

namespace velmora {

class DashboardActions;

/// @brief The confirmation before wiping the selected students' Documents and Downloads:
/// the confirm button (the default) works only once the field reads exactly "DELETE".
class WipeConfirmSheet : public QDialog {
  public:
    explicit WipeConfirmSheet(QWidget* parent = nullptr);
    QLineEdit* field() const { return text; }
    QPushButton* confirmButton() const { return confirm; }

  private:
    QLineEdit* text;
    QPushButton* confirm;
};

/// Asks a yes/no question; true for the destructive answer. The window shows a message box;
/// tests answer directly.
using PowerConfirmation =
    std::function<bool(const QString& title, const QString& text, const QString& confirmButton)>;

/// @brief Classroom tools: brightness, launching an application, remote power and the wipe.
class ToolsTab : public QWidget {
  public:
    ToolsTab(DashboardActions& actions, QWidget* parent = nullptr);
    /// Replaces the message boxes of the power confirmations (tests).
    void setPowerConfirmation(PowerConfirmation confirmation) { confirm = std::move(confirmation); }
    /// The wipe sheet's outcome after it closes (tests drive the sheet they get here).
    std::function<void(WipeConfirmSheet&)> onWipeSheetShown;

  private:
    QWidget* makeBrightnessCard();
    QWidget* makeLaunchCard();
    QWidget* makePowerCard();
    QWidget* makeWipeCard();
    void openWipeSheet();

    DashboardActions& actions;
    QSlider* brightness;
    QLineEdit* launchBundleID;
    PowerConfirmation confirm;
};

}  // namespace velmora
