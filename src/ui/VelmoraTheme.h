#pragma once

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QString>
#include <string>

namespace velmora {

/// @brief The studio palette and the small builders every dashboard view shares.
struct VelmoraTheme {
    static QColor studioCanvas() { return QColor(0x0F, 0x11, 0x15); }
    static QColor studioSidebar() { return QColor(0x14, 0x17, 0x1D); }
    static QColor studioCard() { return QColor(0x1A, 0x1E, 0x26); }
    static QColor studioCardHover() { return QColor(0x22, 0x28, 0x34); }
    static QColor studioLine() { return QColor(0x2A, 0x30, 0x3C); }
    static QColor studioLineHighlight() { return QColor(0x3B, 0x82, 0xF6); }
    static QColor studioTextPrimary() { return QColor(0xE6, 0xE9, 0xEF); }
    static QColor studioTextSecondary() { return QColor(0x8B, 0x93, 0xA1); }
    static QColor studioGreen() { return QColor(0x22, 0xC5, 0x5E); }
    static QColor studioRed() { return QColor(0xEF, 0x44, 0x44); }
    static QColor studioRedSoft() { return QColor(0xF8, 0x71, 0x71); }
    static QColor accent() { return QColor(0x3B, 0x82, 0xF6); }
    static QColor accentBar() { return QColor(0x25, 0x63, 0xEB); }
    static QColor orange() { return QColor(0xF5, 0x9E, 0x0B); }
    static QColor blue() { return QColor(0x60, 0xA5, 0xFA); }
    static constexpr int cornerRadius = 10;
    static constexpr const char* fontFamily = "Noto Sans CJK TC";

    /// The window's style sheet (dark studio look).
    static QString styleSheet();
    /// The latency colour: secondary up to 60 ms, orange from 61 ms.
    static QColor latencyColor(int ms);
    /// The activity line's dot colour, by the first keyword that matches.
    static QColor logDotColor(const std::string& line);
};

inline QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

/// A label that never interprets markup: names and log lines come from the students.
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr);
/// A small-caps, letter-spaced section title in the secondary colour.
QLabel* sectionLabel(const QString& text, QWidget* parent = nullptr);
/// A rounded card frame.
QFrame* card(QWidget* parent = nullptr);
void setTextColor(QLabel* label, const QColor& color);

}  // namespace velmora
