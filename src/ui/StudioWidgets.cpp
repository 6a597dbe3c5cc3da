#include "ui/StudioWidgets.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/VelmoraTheme.h"

namespace velmora {

QImage toQImage(const BgraImage& image) {
    if (image.width <= 0 || image.height <= 0 || image.pixels.empty()) return {};
    return QImage(image.pixels.data(), image.width, image.height, image.stride,
                  QImage::Format_RGB32)
        .copy();
}

SparklineView::SparklineView(QWidget* parent) : QWidget(parent) {
    setMinimumSize(80, 28);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void SparklineView::setValues(const std::deque<double>& next) {
    if (next == values) return;
    values = next;
    update();
}

void SparklineView::paintEvent(QPaintEvent*) {
    if (values.size() < 2) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    const double span = std::max(1.0, *high - *low);
    const double dx = static_cast<double>(width() - 2) / static_cast<double>(values.size() - 1);
    QPainterPath path;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double x = 1 + dx * static_cast<double>(i);
        const double y = 2 + (height() - 4) * (1.0 - (values[i] - *low) / span);
        if (i == 0) {
            path.moveTo(x, y);
        } else {
            path.lineTo(x, y);
        }
    }
    painter.setPen(QPen(VelmoraTheme::accent(), 1.5));
    painter.drawPath(path);
}

PreviewView::PreviewView(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void PreviewView::setImage(const QImage& next) {
    image = next;
    update();
}

void PreviewView::paintEvent(QPaintEvent*) {
    if (image.isNull()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QSize fitted = image.size().scaled(size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2),
                       fitted);
    painter.drawImage(target, image);
}

StudentCardItemView::StudentCardItemView(QWidget* parent) : QFrame(parent) {
    setObjectName("studentCard");
    setFixedSize(170, 150);
    setCursor(Qt::PointingHandCursor);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(4);
    badge = plainLabel({}, this);
    preview = new PreviewView(this);
    preview->setMinimumHeight(54);
    name = plainLabel({}, this);
    latency = plainLabel({}, this);
    latency->setMinimumWidth(60);
    footer = plainLabel({}, this);
    footer->setObjectName("secondary");
    layout->addWidget(badge);
    layout->addWidget(preview, 1);
    layout->addWidget(name);
    layout->addWidget(latency);
    layout->addWidget(footer);
}

void StudentCardItemView::setState(const StudentCardState& state) {
    name->setText(qs(state.peer.name));
    if (state.isPrimaryRelay) {
        badge->setText("RELAY 1");
        setTextColor(badge, VelmoraTheme::accent());
    } else if (state.isSecondaryRelay) {
        badge->setText("RELAY 2");
        setTextColor(badge, VelmoraTheme::orange());
    } else if (state.isLocked) {
        badge->setText("LOCKED");
        setTextColor(badge, VelmoraTheme::studioRedSoft());
    } else {
        badge->setText("READY");
        setTextColor(badge, VelmoraTheme::studioGreen());
    }
    if (state.latency) {
        latency->setText(QString::number(*state.latency) + " ms");
        setTextColor(latency, VelmoraTheme::latencyColor(*state.latency));
    } else {
        latency->setText("— ms");
        setTextColor(latency, VelmoraTheme::studioTextSecondary());
    }
    if (state.peer.role == PeerNodeRole::relay) {
        footer->setText("↳ " + QString::number(state.peer.downstreamCount));
    } else if (state.assignedRelayTag) {
        footer->setText(qs(*state.assignedRelayTag));
    } else {
        footer->setText("Native");
    }
    const BgraImage* image = state.broadcastActive ? state.previewImage.get() : nullptr;
    if (image != shownImage) {
        shownImage = image;
        preview->setImage(image ? toQImage(*image) : QImage());
    }
    if (selected != state.peer.isSelected) {
        selected = state.peer.isSelected;
        setProperty("selected", selected);
        style()->unpolish(this);
        style()->polish(this);
    }
}

void StudentCardItemView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) &&
        onClicked) {
        onClicked();
    }
    QFrame::mouseReleaseEvent(event);
}

}  // namespace velmora
