/*
 * Supplies the page labels, the shared page state and the dark theme. Widgets take their look from
 * styleSheet(), picking rules by object name or dynamic property. setTextColor gives one label its
 * own colour and records that colour in a property, so a repeated call with the same colour does
 * nothing.
 */
#include "ui/VelmoraTheme.h"

#include <QFont>

#include "ui/VelmoraAppState.h"

namespace velmora {

// Any value other than home maps to the second label.
std::string_view label(VelmoraTab tab) {
    return tab == VelmoraTab::home ? "快速操作" : "進階設定";
}

// A function-local static, created on the first call and returned to every caller afterwards.
VelmoraAppState& VelmoraAppState::shared() {
    static VelmoraAppState state;
    return state;
}

// Rules keyed on object names (#card, #section, #primary) or properties ([selected="true"],
// [primary="true"]) apply only to widgets that set that name or property.
QString VelmoraTheme::styleSheet() {
    return QStringLiteral(R"(
QWidget { background: #0F1115; color: #E6E9EF; font-family: "Noto Sans CJK TC"; font-size: 13px; }
QWidget#sidebar { background: #14171D; border-right: 1px solid #2A303C; }
QLabel, QCheckBox, QRadioButton { background: transparent; }
QCheckBox::indicator { width: 14px; height: 14px; border: 1px solid #8B93A1; border-radius: 3px; background: #14171D; }
QCheckBox::indicator:checked { background: #3B82F6; border-color: #3B82F6; }
QFrame#card { background: #1A1E26; border: 1px solid #2A303C; border-radius: 10px; }
QFrame#card QLabel, QFrame#card QCheckBox, QFrame#card QRadioButton { background: transparent; }
QFrame#studentCard { background: #1A1E26; border: 1px solid #2A303C; border-radius: 10px; }
QFrame#studentCard[selected="true"] { border: 2px solid #3B82F6; }
QFrame#studentCard:hover { background: #222834; }
QFrame#studentCard QLabel { background: transparent; }
QLabel#section { color: #8B93A1; font-size: 11px; letter-spacing: 2px; font-variant: small-caps; }
QLabel#secondary { color: #8B93A1; }
QLabel#metric, QLabel[metricValue="true"] { font-size: 15px; font-weight: 600; }
QPushButton { background: #1A1E26; border: 1px solid #2A303C; border-radius: 10px; padding: 6px 12px; }
QPushButton:hover { background: #222834; }
QPushButton:disabled { color: #5A6270; }
QPushButton:checked { border-bottom: 2px solid #2563EB; }
QPushButton#primary, QPushButton#broadcastButton, QPushButton[primary="true"] { background: #3B82F6; border: none; color: white; }
QPushButton#primary:disabled, QPushButton[primary="true"]:disabled { background: #2A303C; color: #8B93A1; }
QPushButton#destructive { background: #EF4444; border: none; color: white; }
QPushButton#destructive:disabled { background: #2A303C; color: #8B93A1; }
QLineEdit, QComboBox { background: #14171D; border: 1px solid #2A303C; border-radius: 6px; padding: 4px 6px; }
QLineEdit:focus { border: 1px solid #3B82F6; }
QListWidget { background: #14171D; border: 1px solid #2A303C; border-radius: 6px; }
QScrollArea { border: none; }
QMenu { background: #1A1E26; border: 1px solid #2A303C; }
QMenu::item:selected { background: #2563EB; }
QMenu::item:disabled { color: #8B93A1; }
QToolTip { background: #1A1E26; color: #E6E9EF; border: 1px solid #2A303C; }
)");
}

// Negative values also fall to the secondary colour.
QColor VelmoraTheme::latencyColor(int ms) {
    return ms >= 61 ? orange() : studioTextSecondary();
}

// The checks run in a fixed order, so a line holding both a lock and a broadcast keyword gets the
// lock colour. Matching is a case-sensitive byte substring search.
QColor VelmoraTheme::logDotColor(const std::string& line) {
    const auto has = [&](const char* word) { return line.find(word) != std::string::npos; };
    if (has("鎖定") || has("Lock")) return studioRedSoft();
    if (has("廣播") || has("Broadcast")) return studioGreen();
    if (has("聲音") || has("Audio")) return blue();
    if (has("重連") || has("Reconnecting")) return orange();
    return studioTextSecondary();
}

// The format is set before the text, so markup-like text is never rendered as rich text.
QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

// The object name hooks the QLabel#section rule, and the font is also scaled to 85% of the label's
// current point size: 12 pt becomes 10.2 pt.
QLabel* sectionLabel(const QString& text, QWidget* parent) {
    auto* label = plainLabel(text, parent);
    label->setObjectName("section");
    QFont font = label->font();
    font.setCapitalization(QFont::SmallCaps);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    return label;
}

QFrame* card(QWidget* parent) {
    auto* frame = new QFrame(parent);
    frame->setObjectName("card");
    return frame;
}

// color.name() is #RRGGBB, so two colours that differ only in alpha compare equal and the first
// one stays.
void setTextColor(QLabel* label, const QColor& color) {
    // A style sheet re-polishes the label: only when the colour really changes.
    if (label->property("velmoraColor").toString() == color.name()) return;
    label->setProperty("velmoraColor", color.name());
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color.name()));
}

}  // namespace velmora
