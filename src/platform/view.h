#pragma once
// Headless models of the image view and the thumbnail grid. The I/O code talks to these; the
// viewer's Qt widgets render them and turn posted messages into queued calls on the GUI thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bitmap.h"
#include "platform/viewlayers.h"

// Messages that worker threads post to a view.
constexpr int IEM_UPDATE = 8024;    // the image changed
constexpr int IEM_PROGRESS = 8027;  // progress: wparam = percent
constexpr int IEM_FINISHWORK = 8028;

// Receives posted messages; set by the widget that shows the model. Called on the posting
// thread: the receiver must queue the work onto its own thread.
using TIEPostHook = std::function<void(int msg, int64_t wparam, int64_t lparam)>;

class TIEViewBase {
public:
  virtual ~TIEViewBase() = default;
  // Thread-safe: hands the message to the post hook, or drops it when none is set.
  void PostMessage(int msg, int64_t wparam = 0, int64_t lparam = 0);
  void SetPostHook(TIEPostHook hook);
  // Called on the owner's thread when the content changed; redraws unless paint is locked.
  void Update();
  void LockPaint() { ++lock_; }
  void UnlockPaint();
  bool PaintLocked() const { return lock_ > 0; }
  // Invoked by Update() (the widget repaints).
  std::function<void()> OnUpdate;

private:
  std::mutex hookMutex_;
  TIEPostHook hook_;
  int lock_ = 0;
};

// One image: its bitmap, resolution and the I/O object attached to it (not owned).
class TImageView : public TIEViewBase {
public:
  TIEBitmap& IEBitmap() { return bitmap_; }
  const TIEBitmap& IEBitmap() const { return bitmap_; }
  int DpiX = 96;
  int DpiY = 96;
  void SetDpi(int x, int y) {
    DpiX = x;
    DpiY = y;
  }
  // The attached I/O object (a TImageIO of the image library), or null.
  void* AttachedIO = nullptr;
  // Display state kept for the widget.
  double Zoom = 100.0;
  bool Fit = true;

  // The view's layers, bottom first. Empty: the view shows IEBitmap alone. With layers, IEBitmap
  // holds their merged picture (LayersMerge), which is what is shown and what plain saves write;
  // layered loads and saves (PSD, the layered-image file) fill and write the list itself.
  TIELayerList Layers;
  int LayersCurrent = 0;
  int LayersCount() const { return int(Layers.size()); }
  TIELayer& Layer(int idx) { return *Layers.at(size_t(idx)); }
  // Appends an empty layer (ie24RGB, no pixels) and makes it current; returns its index.
  int LayersAdd();
  void LayersClear();
  // IEBitmap := the visible layers merged on a canvas of Width x Height (0: as large as layer 0
  // reaches); nothing happens when there are no layers.
  void LayersMerge(int Width = 0, int Height = 0);

private:
  TIEBitmap bitmap_;
};

// A thumbnail grid: an ordered list of images with file names and frame delays.
class TImageMView : public TIEViewBase {
public:
  struct Item {
    std::unique_ptr<TIEBitmap> bitmap;  // null until loaded
    std::string fileName;
    int delayTime = 0;  // milliseconds
    int dpiX = 96, dpiY = 96;
    TRGB background;  // shown around and behind the image (a GIF frame's background colour)
    std::string bottomText;  // shown under the thumbnail (empty: none)
    bool loadTried = false;  // a load-when-viewed attempt was made
  };

  int ImageCount() const { return int(items_.size()); }
  // Inserts an empty image at idx (clamped to 0..count); returns its index.
  int InsertImage(int idx);
  int AppendImage() { return InsertImage(ImageCount()); }
  void DeleteImage(int idx);
  void MoveImage(int from, int to);
  void SwapImages(int a, int b);
  void Clear();
  TIEBitmap& GetBitmap(int idx);
  bool HasBitmap(int idx) const;
  Item& GetItem(int idx) { return items_.at(size_t(idx)); }
  void SetImageFileName(int idx, const std::string& name) { items_.at(size_t(idx)).fileName = name; }
  const std::string& ImageFileName(int idx) const { return items_.at(size_t(idx)).fileName; }
  int ImageDelayTime(int idx) const { return items_.at(size_t(idx)).delayTime; }
  void SetImageDelayTime(int idx, int ms) { items_.at(size_t(idx)).delayTime = ms; }
  TRGB ImageBackground(int idx) const { return items_.at(size_t(idx)).background; }
  void SetImageBackground(int idx, TRGB c) { items_.at(size_t(idx)).background = c; }

  const std::string& ImageBottomText(int idx) const { return items_.at(size_t(idx)).bottomText; }
  void SetImageBottomText(int idx, const std::string& text) { items_.at(size_t(idx)).bottomText = text; }

  // Images added to be loaded when viewed carry "file::index" as file name and no bitmap. The
  // widget that shows the grid calls EnsureImageLoaded for each image it is about to draw; the
  // first call loads it through OnLoadImage (set by the multi-image component attached to the
  // grid). True when the image has a bitmap afterwards. A failed load is not tried again.
  bool EnsureImageLoaded(int idx);
  std::function<bool(int idx, const std::string& file, int index)> OnLoadImage;
  // Splits "file::index" (false when the name has no such suffix).
  static bool SplitLoadName(const std::string& name, std::string& file, int& index);

  // -1 when nothing is selected.
  int SelectedImage() const { return selected_; }
  void SetSelectedImage(int idx) { selected_ = (idx >= 0 && idx < ImageCount()) ? idx : -1; }
  std::vector<int> MultiSelected;

  // Called after each structural change (insert, delete, move, swap) with the kind and the
  // indexes involved, so that parallel per-image lists can follow.
  enum ChangeKind { ckInsert, ckDelete, ckMove, ckSwap, ckClear };
  std::function<void(ChangeKind, int, int)> OnStructureChange;

private:
  void Changed(ChangeKind k, int a, int b);
  std::vector<Item> items_;
  int selected_ = -1;
};
