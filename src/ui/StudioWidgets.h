#pragma once

#include <QFrame>
#include <QLabel>
#include <QWidget>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/BgraImage.h"
#include "session/StudentPeer.h"

namespace velmora {

/// A copy of the session's preview picture for Qt.
QImage toQImage(const BgraImage& image);

/// @brief Draws the latency history as one line.
class SparklineView : public QWidget {
  public:
    explicit SparklineView(QWidget* parent = nullptr);
    void setValues(const std::deque<double>& values);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::deque<double> values;
};

/// @brief A picture that keeps its aspect ratio inside whatever room it gets.
class PreviewView : public QWidget {
  public:
    explicit PreviewView(QWidget* parent = nullptr);
    void setImage(const QImage& image);
    bool hasImage() const { return !image.isNull(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QImage image;
};

/// What one student card shows.
struct StudentCardState {
    StudentPeer peer;
    bool isLocked = false;
    bool broadcastActive = false;
    std::shared_ptr<const BgraImage> previewImage;
    std::optional<int> latency;
    bool isPrimaryRelay = false;
    bool isSecondaryRelay = false;
    std::optional<std::string> assignedRelayTag;
};

/// @brief One student in the studio's row of cards; a click flips its selection.
class StudentCardItemView : public QFrame {
  public:
    explicit StudentCardItemView(QWidget* parent = nullptr);
    void setState(const StudentCardState& state);
    std::function<void()> onClicked;

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    PreviewView* preview;
    QLabel* badge;
    QLabel* name;
    QLabel* latency;
    QLabel* footer;
    bool selected = false;
    const BgraImage* shownImage = nullptr;
};

}  // namespace velmora
