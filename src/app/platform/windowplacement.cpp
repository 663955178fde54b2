#include "app/platform/windowplacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>

#include "app/platform/inifile.h"

QRect TPJWdwState::KeepOnScreen(QRect r, const QRect& area) {
  if (area.isEmpty()) return r;
  r.setWidth(std::min(r.width(), area.width()));
  r.setHeight(std::min(r.height(), area.height()));
  r.moveLeft(std::clamp(r.left(), area.left(), area.right() - r.width() + 1));
  r.moveTop(std::clamp(r.top(), area.top(), area.bottom() - r.height() + 1));
  return r;
}

TPJWdwState::TWindowState TPJWdwState::Restore() {
  restored_ = wsNormal;
  if (!window_) return restored_;
  TIniFile ini(IniFileName);
  // Left and Top place the frame (as move() and pos() do), Width and Height the client area (as
  // resize() and size() do): the pair that stays the same through a save and a restore whatever
  // the window manager's frame.
  const QRect own(window_->pos(), window_->size());
  QRect r(ini.ReadInteger(section_, "Left", own.left()), ini.ReadInteger(section_, "Top", own.top()),
          std::max(1, ini.ReadInteger(section_, "Width", own.width())),
          std::max(1, ini.ReadInteger(section_, "Height", own.height())));
  QScreen* screen = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
  if (screen) r = KeepOnScreen(r, screen->availableGeometry());
  window_->resize(r.size());
  window_->move(r.topLeft());
  const int state = ini.ReadInteger(section_, "State", wsNormal);
  if (state == wsMaximized) {
    restored_ = wsMaximized;
    window_->setWindowState(window_->windowState() | Qt::WindowMaximized);
  } else if (state == wsMinimized) {
    restored_ = wsMinimized;
    window_->setWindowState(window_->windowState() | Qt::WindowMinimized);
  }
  return restored_;
}

bool TPJWdwState::Save() const {
  if (!window_) return false;
  TIniFile ini(IniFileName);
  // The normal rectangle, also while maximised or minimised.
  QRect g(window_->pos(), window_->size());
  if (window_->windowState() & (Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen)) {
    // The normal rectangle is kept as a client rectangle; its frame sits where the current
    // frame sits relative to the client area.
    const QRect n = window_->normalGeometry();
    const QPoint frameOffset = window_->geometry().topLeft() - window_->pos();
    if (n.isValid()) g = QRect(n.topLeft() - frameOffset, n.size());
  }
  if (NormalRect) {
    const QRect o = NormalRect();
    if (o.isValid()) g = o;
  }
  int state = wsNormal;
  if (window_->windowState() & Qt::WindowMinimized)
    state = wsMinimized;
  else if (window_->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))
    state = wsMaximized;
  if (FullScreen && FullScreen() && state == wsNormal) state = wsMaximized;
  bool ok = ini.WriteInteger(section_, "Left", g.left());
  ok = ini.WriteInteger(section_, "Top", g.top()) && ok;
  ok = ini.WriteInteger(section_, "Width", g.width()) && ok;
  ok = ini.WriteInteger(section_, "Height", g.height()) && ok;
  ok = ini.WriteInteger(section_, "State", state) && ok;
  return ok;
}
