/*
 * Turns virtual-key codes into hot keys that end in a call of OnHotKey with the key's index.
 * AddHotKey first tries an X11 grab through Xlib functions found at run time, and makes a
 * QShortcut when that is not possible. Grabbed presses come back through nativeEventFilter,
 * shortcut presses through the activated signal, and both go through Trigger. An index is a
 * position in keys_, so removed entries stay there, switched off.
 */
#include "app/platform/hotkeys.h"

#include <QGuiApplication>
#include <QKeySequence>
#include <QShortcut>
#include <dlfcn.h>

namespace {

// The few Xlib calls needed, looked up in the X library that Qt's X11 support has loaded (the
// viewer itself does not link it). Declared here: the X headers' macros clash with Qt's names.
struct XDisplay;
using XKeysymToKeycodeFn = unsigned char (*)(XDisplay*, unsigned long);
using XGrabKeyFn = int (*)(XDisplay*, int, unsigned, unsigned long, int, int, int);
using XUngrabKeyFn = int (*)(XDisplay*, int, unsigned, unsigned long);
using XDefaultRootWindowFn = unsigned long (*)(XDisplay*);
using XFlushFn = int (*)(XDisplay*);
using XSyncFn = int (*)(XDisplay*, int);

struct Xlib {
  XKeysymToKeycodeFn keysymToKeycode = nullptr;
  XGrabKeyFn grabKey = nullptr;
  XUngrabKeyFn ungrabKey = nullptr;
  XDefaultRootWindowFn rootWindow = nullptr;
  XFlushFn flush = nullptr;
  XSyncFn sync = nullptr;
  bool ok = false;
};

// The lookup runs once and its result is kept, failure included, so the first call must come after
// Qt has loaded the X library.
const Xlib& X() {
  static const Xlib x = [] {
    Xlib r;
    void* lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);  // only when already loaded
    if (!lib) return r;
    r.keysymToKeycode = reinterpret_cast<XKeysymToKeycodeFn>(dlsym(lib, "XKeysymToKeycode"));
    r.grabKey = reinterpret_cast<XGrabKeyFn>(dlsym(lib, "XGrabKey"));
    r.ungrabKey = reinterpret_cast<XUngrabKeyFn>(dlsym(lib, "XUngrabKey"));
    r.rootWindow = reinterpret_cast<XDefaultRootWindowFn>(dlsym(lib, "XDefaultRootWindow"));
    r.flush = reinterpret_cast<XFlushFn>(dlsym(lib, "XFlush"));
    r.sync = reinterpret_cast<XSyncFn>(dlsym(lib, "XSync"));
    r.ok = r.keysymToKeycode && r.grabKey && r.ungrabKey && r.rootWindow && r.flush && r.sync;
    return r;
  }();
  return x;
}

// Null without an application object or when Qt runs on a platform other than X11; callers then do
// without grabs.
XDisplay* QtDisplay() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? reinterpret_cast<XDisplay*>(x11->display()) : nullptr;
}

constexpr unsigned kShiftMask = 1, kLockMask = 2, kControlMask = 4, kMod1Mask = 8, kMod2Mask = 16;
constexpr int kGrabModeAsync = 1;
// Caps Lock and Num Lock must not stop the keys.
constexpr unsigned kIgnored[] = {0, kLockMask, kMod2Mask, kLockMask | kMod2Mask};

unsigned XModsOf(Qt::KeyboardModifiers m) {
  unsigned x = 0;
  if (m & Qt::ShiftModifier) x |= kShiftMask;
  if (m & Qt::ControlModifier) x |= kControlMask;
  if (m & Qt::AltModifier) x |= kMod1Mask;
  return x;
}

}  // namespace

THotKeyManager::THotKeyManager(QWidget* owner) : QObject(owner), owner_(owner) {}

THotKeyManager::~THotKeyManager() {
  for (Key& k : keys_) Ungrab(k);
  if (filterInstalled_ && qGuiApp) qGuiApp->removeNativeEventFilter(this);
}

int THotKeyManager::QtKeyOf(int virtualKey) {
  switch (virtualKey) {
    case VK_PRIOR: return Qt::Key_PageUp;
    case VK_NEXT: return Qt::Key_PageDown;
    default: break;
  }
  // Letters and digits have the same codes in both sets, so 'A' (65) is already Qt::Key_A.
  if ((virtualKey >= 'A' && virtualKey <= 'Z') || (virtualKey >= '0' && virtualKey <= '9')) return virtualKey;
  return 0;
}

unsigned long THotKeyManager::KeySymOf(int virtualKey) {
  switch (virtualKey) {
    case VK_PRIOR: return 0xff55;  // XK_Prior
    case VK_NEXT: return 0xff56;   // XK_Next
    default: break;
  }
  // X names a letter key by its lower-case symbol: 'A' (65) becomes 'a' (97).
  if (virtualKey >= 'A' && virtualKey <= 'Z') return unsigned(virtualKey - 'A' + 'a');
  if (virtualKey >= '0' && virtualKey <= '9') return unsigned(virtualKey);
  return 0;
}

bool THotKeyManager::Grab(Key& k, int virtualKey, Qt::KeyboardModifiers modifiers) {
  XDisplay* d = QtDisplay();
  const Xlib& x = X();
  const unsigned long sym = KeySymOf(virtualKey);
  if (!d || !x.ok || !sym) return false;
  const int code = x.keysymToKeycode(d, sym);
  if (code == 0) return false;
  const unsigned long root = x.rootWindow(d);
  k.mods = XModsOf(modifiers);
  // A grab matches one exact modifier state, hence one per lock combination: Shift (1) is grabbed
  // as 1, 3, 17 and 19.
  for (unsigned extra : kIgnored) x.grabKey(d, code, k.mods | extra, root, 0, kGrabModeAsync, kGrabModeAsync);
  x.sync(d, 0);
  k.keycode = code;
  // One filter serves every grabbed key and stays until the destructor.
  if (!filterInstalled_) {
    qGuiApp->installNativeEventFilter(this);
    filterInstalled_ = true;
  }
  return true;
}

void THotKeyManager::Ungrab(Key& k) {
  // Shortcut entries and keys already released have keycode 0, so repeated calls do nothing.
  if (!k.keycode) return;
  XDisplay* d = QtDisplay();
  const Xlib& x = X();
  if (d && x.ok) {
    const unsigned long root = x.rootWindow(d);
    // Must use the same masks as Grab, or some lock combinations would stay grabbed.
    for (unsigned extra : kIgnored) x.ungrabKey(d, k.keycode, k.mods | extra, root);
    x.flush(d);
  }
  k.keycode = 0;
}

int THotKeyManager::AddHotKey(int virtualKey, Qt::KeyboardModifiers modifiers) {
  const int key = QtKeyOf(virtualKey);
  if (key == 0) return -1;
  const int index = int(keys_.size());
  Key k;
  if (!Grab(k, virtualKey, modifiers)) {
    k.shortcut = new QShortcut(QKeySequence(QKeyCombination(modifiers, Qt::Key(key))), owner_);  // Qt parent owns it
    k.shortcut->setContext(Qt::ApplicationShortcut);
    // Captures the index, not the entry: keys_ may move its elements as it grows.
    connect(k.shortcut, &QShortcut::activated, this, [this, index] { Trigger(index); });
  }
  keys_.push_back(k);
  return index;
}

// The entry is kept, since erasing it would shift later indexes that callers and shortcut handlers
// hold; Count still includes it.
void THotKeyManager::RemoveHotKey(int index) {
  if (index < 0 || index >= int(keys_.size())) return;
  Key& k = keys_[size_t(index)];
  Ungrab(k);
  if (k.shortcut) k.shortcut->setEnabled(false);
  k.active = false;
}

bool THotKeyManager::SystemWide(int index) const {
  return index >= 0 && index < int(keys_.size()) && keys_[size_t(index)].keycode != 0;
}

void THotKeyManager::Trigger(int index) {
  if (index >= 0 && index < int(keys_.size()) && keys_[size_t(index)].active && OnHotKey) OnHotKey(index);
}

bool THotKeyManager::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t" || !message) return false;
  // An xcb key press: response type 2 (top bit: sent by a client), key code at byte 1, the
  // modifier state at byte 28.
  const auto* e = static_cast<const uint8_t*>(message);
  if ((e[0] & 0x7f) != 2) return false;
  const int code = e[1];
  // Drops the lock bits and, above bit 7, the mouse buttons, so that Shift with Num Lock (17)
  // compares equal to mods 1.
  const unsigned state = unsigned(e[28] | (e[29] << 8)) & ~(kLockMask | kMod2Mask) & 0xff;
  for (size_t i = 0; i < keys_.size(); ++i)
    if (keys_[i].keycode == code && keys_[i].mods == state && keys_[i].active) {
      Trigger(int(i));
      // Consumes the event, so Qt does not process the press further.
      return true;
    }
  return false;
}
