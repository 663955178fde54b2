#pragma once
// System-wide hot keys of the viewer (Page Up and Page Down step through the thumbnails). Under
// X11 the keys are grabbed on the root window, so they reach the viewer whichever window has the
// focus; where no X server is used (Wayland, offscreen) they are application-wide shortcuts,
// active while one of the viewer's windows is.
#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QWidget>
#include <functional>
#include <vector>

class QShortcut;

// Windows virtual-key codes used by the viewer.
constexpr int VK_PRIOR = 33;  // Page Up
constexpr int VK_NEXT = 34;   // Page Down

class THotKeyManager : public QObject, public QAbstractNativeEventFilter {
  Q_OBJECT
public:
  explicit THotKeyManager(QWidget* owner);
  ~THotKeyManager() override;
  // Registers a key (a virtual-key code and Qt modifiers); returns its index, or -1 when the key
  // has no counterpart here.
  int AddHotKey(int virtualKey, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
  void RemoveHotKey(int index);
  int Count() const { return int(keys_.size()); }
  // True when the key of that index is grabbed system-wide (X11).
  bool SystemWide(int index) const;
  // Qt key of a virtual-key code (0 when unknown); X keysym likewise.
  static int QtKeyOf(int virtualKey);
  static unsigned long KeySymOf(int virtualKey);
  // Runs the handler as if the key were pressed.
  void Trigger(int index);

  std::function<void(int index)> OnHotKey;

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
  struct Key {
    QShortcut* shortcut = nullptr;  // owned by the owner widget (Qt parent)
    int keycode = 0;                // grabbed X keycode, 0 when not grabbed
    unsigned mods = 0;              // X modifier mask
    bool active = true;
  };
  bool Grab(Key& k, int virtualKey, Qt::KeyboardModifiers modifiers);
  void Ungrab(Key& k);

  QWidget* owner_;
  std::vector<Key> keys_;
  bool filterInstalled_ = false;
};
