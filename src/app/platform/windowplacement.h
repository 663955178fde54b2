#pragma once
// Saves and restores a window's placement in a section of the settings file: "Left", "Top",
// "Width", "Height" of its normal (restored) rectangle and "State" (0 normal, 1 minimised,
// 2 maximised).
#include <QRect>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <string>

class TPJWdwState {
public:
  enum TWindowState { wsNormal = 0, wsMinimized = 1, wsMaximized = 2 };

  TPJWdwState(QWidget* window, std::string section) : window_(window), section_(std::move(section)) {}
  std::filesystem::path IniFileName;
  // The window's own notion of its mode, where the window state alone does not tell it: a
  // full-screen window that the window manager no longer reports as maximised is saved as
  // maximised, with the normal (frame) rectangle that NormalRect gives (when valid).
  std::function<bool()> FullScreen;
  std::function<QRect()> NormalRect;
  const std::string& Section() const { return section_; }

  // Reads the section and applies it; a missing file or key keeps the window's own value. The
  // rectangle is kept on the screen's available area. Returns the state that was restored.
  TWindowState Restore();
  // Writes the section from the window.
  bool Save() const;
  // The state read by the last Restore.
  TWindowState RestoredState() const { return restored_; }

  // A rectangle moved (and if need be shrunk) into `area`.
  static QRect KeepOnScreen(QRect r, const QRect& area);

private:
  QWidget* window_;
  std::string section_;
  TWindowState restored_ = wsNormal;
};
