#pragma once

#include "app/QuitGuard.h"

class QWidget;

namespace velmora {

/// @brief The quit guard's dialogs as modal message boxes over the window.
class QtQuitPrompts final : public QuitPrompts {
  public:
    explicit QtQuitPrompts(QWidget* parent) : parent(parent) {}
    void showWarning(const std::string& title, const std::string& message) override;
    void showCritical(const std::string& title, const std::string& message) override;
    std::optional<std::string> askPassword(const std::string& title,
                                           const std::string& message) override;

  private:
    QWidget* parent;
};

}  // namespace velmora
