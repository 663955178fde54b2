#pragma once
// Watches the clipboard and calls a handler whenever its content changes.
#include <QObject>
#include <functional>

class TPJCBViewer : public QObject {
  Q_OBJECT
public:
  // With triggerOnCreation the handler also runs once right away.
  explicit TPJCBViewer(std::function<void()> onClipboardChanged, bool triggerOnCreation = false,
                       QObject* parent = nullptr);
  std::function<void()> OnClipboardChanged;
};
