/*
 * Forwards Qt's clipboard change signal to a handler.
 */
#include "app/platform/clipboardwatcher.h"

#include <QClipboard>
#include <QGuiApplication>

TPJCBViewer::TPJCBViewer(std::function<void()> onClipboardChanged, bool triggerOnCreation, QObject* parent)
    : QObject(parent), OnClipboardChanged(std::move(onClipboardChanged)) {
  if (QClipboard* cb = QGuiApplication::clipboard())
    connect(cb, &QClipboard::dataChanged, this, [this] {
      // The handler is read at each change, so it can be replaced or emptied after construction.
      if (OnClipboardChanged) OnClipboardChanged();
    });
  if (triggerOnCreation && OnClipboardChanged) OnClipboardChanged();
}
