#pragma once
// Visual styles: "Windows" (the platform's plain look) and the eight styles the viewer carries,
// each a palette over the Fusion style.
#include <QString>
#include <QStringList>

class TStyleManager {
public:
  // Every style name, "Windows" included.
  static QStringList StyleNames();
  // Applies a style; false (nothing changes) for an unknown name.
  static bool TrySetStyle(const QString& name);
  static void SetStyle(const QString& name) { TrySetStyle(name); }
  static QString ActiveStyleName();
};
