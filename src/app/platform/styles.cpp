/*
 * Switches the look of the whole Qt application by name. StyleNames offers the choices,
 * TrySetStyle sets the Fusion style with a palette built from the matching table row, and the name
 * is then remembered for ActiveStyleName. The remembered name changes only after a style has been
 * applied.
 */
#include "app/platform/styles.h"

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

namespace {

// Colours are written 0xRRGGBB; QColor ignores the alpha part of such a value and makes them
// opaque.
struct StyleColours {
  const char* name;
  QRgb window, base, text, button, highlight;
};

// Dark and light looks in the spirit of each name.
constexpr StyleColours kStyles[] = {
    {"Amakrits", 0x2b2b2b, 0x1e1e1e, 0xe6e6e6, 0x3a3a3a, 0xd08a2c},
    {"Aqua Graphite", 0x4a4f55, 0x3b3f44, 0xf0f0f0, 0x5a6068, 0x6a8fb5},
    {"Auric", 0x2f2a22, 0x231f19, 0xf2e6c8, 0x433b2e, 0xd4a418},
    {"Charcoal Dark Slate", 0x2f343a, 0x23272b, 0xdfe3e6, 0x3d434a, 0x4c7aa6},
    {"Cobalt XEMedia", 0x1f2a3f, 0x162033, 0xe0e8f5, 0x2b3a57, 0x3a78d6},
    {"Golden Graphite", 0x3a3836, 0x2c2a28, 0xeeeae2, 0x4b4845, 0xc9a040},
    {"Iceberg Classico", 0xe9eef3, 0xffffff, 0x1c2833, 0xd6dee6, 0x3d8bd0},
    {"Ruby Graphite", 0x3a3535, 0x2c2828, 0xf0e6e6, 0x4a4242, 0xb0303a},
};

// Holds "Windows" until a style is set, even though nothing has been applied by then.
QString& Active() {
  static QString active = QStringLiteral("Windows");
  return active;
}

}  // namespace

QStringList TStyleManager::StyleNames() {
  QStringList names{QStringLiteral("Windows")};
  for (const auto& s : kStyles) names << QString::fromLatin1(s.name);
  return names;
}

// Needs a running QApplication and returns false without one. Names must match exactly, case
// included.
bool TStyleManager::TrySetStyle(const QString& name) {
  if (!qApp) return false;
  if (name == QLatin1String("Windows")) {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // Replaces the palette that an earlier style may have left; the new style must be set first,
    // as its own standard palette is asked for.
    QApplication::setPalette(QApplication::style()->standardPalette());
    Active() = name;
    return true;
  }
  for (const auto& s : kStyles) {
    if (name != QLatin1String(s.name)) continue;
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette p;
    p.setColor(QPalette::Window, QColor(s.window));
    p.setColor(QPalette::WindowText, QColor(s.text));
    p.setColor(QPalette::Base, QColor(s.base));
    p.setColor(QPalette::AlternateBase, QColor(s.button));
    p.setColor(QPalette::Text, QColor(s.text));
    p.setColor(QPalette::Button, QColor(s.button));
    p.setColor(QPalette::ButtonText, QColor(s.text));
    p.setColor(QPalette::Highlight, QColor(s.highlight));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, QColor(s.base));
    p.setColor(QPalette::ToolTipText, QColor(s.text));
    // Light text means a dark style. Amakrits has text of lightness 230 and gets 0x80, Iceberg
    // Classico with 39 gets the darker 0x6d.
    const QColor grey = QColor(s.text).lightness() > 128 ? QColor(0x80, 0x80, 0x80) : QColor(0x6d, 0x6d, 0x6d);
    // The calls above set the colour for all states, so the disabled ones must come after them or
    // be overwritten.
    p.setColor(QPalette::Disabled, QPalette::WindowText, grey);
    p.setColor(QPalette::Disabled, QPalette::Text, grey);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, grey);
    QApplication::setPalette(p);
    Active() = name;
    return true;
  }
  return false;
}

QString TStyleManager::ActiveStyleName() { return Active(); }
