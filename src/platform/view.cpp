/*
 * Keeps an indexed list of images with a selection, and a stack of layers that can be flattened
 * into one bitmap. Edits to the image list finish first and are then reported through one
 * notifier, which calls the structure hook and asks for a repaint. Repaints are held back while
 * the paint lock count is above zero. Bitmaps are created or loaded only when asked for.
 */
#include "platform/view.h"

#include "platform/imageproc.h"

#include <algorithm>
#include <stdexcept>

// The hook is copied under the mutex and called after it is released, so a hook that posts again
// or replaces itself does not deadlock. A hook being replaced on another thread may still run once
// more.
void TIEViewBase::PostMessage(int msg, int64_t wparam, int64_t lparam) {
  TIEPostHook hook;
  {
    std::lock_guard<std::mutex> lock(hookMutex_);
    hook = hook_;
  }
  if (hook) hook(msg, wparam, lparam);
}

void TIEViewBase::SetPostHook(TIEPostHook hook) {
  std::lock_guard<std::mutex> lock(hookMutex_);
  hook_ = std::move(hook);
}

void TIEViewBase::Update() {
  if (lock_ == 0 && OnUpdate) OnUpdate();
}

void TIEViewBase::UnlockPaint() {
  // Reaching zero repaints even if no update was asked for meanwhile; an unlock without a lock
  // does nothing.
  if (lock_ > 0 && --lock_ == 0) Update();
}

int TImageMView::InsertImage(int idx) {
  idx = std::clamp(idx, 0, ImageCount());
  items_.insert(items_.begin() + idx, Item{});
  // Keeps the same image selected: with 2 selected, an insert at 1 makes it 3. No selection (-1)
  // stays, as idx is at least 0.
  if (selected_ >= idx) ++selected_;
  Changed(ckInsert, idx, idx);
  return idx;
}

void TImageMView::DeleteImage(int idx) {
  if (idx < 0 || idx >= ImageCount()) return;
  items_.erase(items_.begin() + idx);
  if (selected_ == idx) selected_ = -1;
  else if (selected_ > idx) --selected_;
  Changed(ckDelete, idx, idx);
}

void TImageMView::MoveImage(int from, int to) {
  if (from < 0 || from >= ImageCount()) return;
  to = std::clamp(to, 0, ImageCount() - 1);
  if (from == to) return;
  Item it = std::move(items_[size_t(from)]);
  items_.erase(items_.begin() + from);
  // The target is the index after removal, so moving 0 to 2 in A B C gives B C A.
  items_.insert(items_.begin() + to, std::move(it));
  Changed(ckMove, from, to);
}

void TImageMView::SwapImages(int a, int b) {
  if (a < 0 || b < 0 || a >= ImageCount() || b >= ImageCount() || a == b) return;
  std::swap(items_[size_t(a)], items_[size_t(b)]);
  Changed(ckSwap, a, b);
}

void TImageMView::Clear() {
  items_.clear();
  selected_ = -1;
  MultiSelected.clear();
  Changed(ckClear, 0, 0);
}

// Raises std::out_of_range on a bad index. The bitmap made on first access may still be empty,
// which is why HasBitmap also tests IsEmpty.
TIEBitmap& TImageMView::GetBitmap(int idx) {
  Item& it = items_.at(size_t(idx));
  if (!it.bitmap) it.bitmap = std::make_unique<TIEBitmap>();
  return *it.bitmap;
}

bool TImageMView::HasBitmap(int idx) const {
  return idx >= 0 && idx < ImageCount() && items_[size_t(idx)].bitmap && !items_[size_t(idx)].bitmap->IsEmpty();
}

void TImageMView::Changed(ChangeKind k, int a, int b) {
  if (OnStructureChange) OnStructureChange(k, a, b);
  Update();
}

bool TImageMView::SplitLoadName(const std::string& name, std::string& file, int& index) {
  const size_t sep = name.rfind("::");
  // At most nine digits may follow the "::", so v stays within an int. "a.tif::12" gives "a.tif"
  // and 12; on failure the outputs are not set.
  if (sep == std::string::npos || sep == 0 || sep + 2 >= name.size() || name.size() - sep > 11) return false;
  int v = 0;
  for (size_t i = sep + 2; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    v = v * 10 + (name[i] - '0');
  }
  file = name.substr(0, sep);
  index = v;
  return true;
}

bool TImageMView::EnsureImageLoaded(int idx) {
  if (idx < 0 || idx >= ImageCount()) return false;
  if (HasBitmap(idx)) return true;
  Item& it = items_[size_t(idx)];
  std::string file;
  int index = 0;
  if (it.loadTried || !OnLoadImage || !SplitLoadName(it.fileName, file, index)) return false;
  // Set before the call, so a failed load is not tried again and a nested call for this image does
  // not start another.
  it.loadTried = true;
  // The hook may change the grid (its records follow): only the index is used afterwards.
  return OnLoadImage(idx, file, index) && HasBitmap(idx);
}

int TImageView::LayersAdd() {
  Layers.push_back(std::make_unique<TIELayer>());
  // The new layer goes to the end of the list, which MergeLayers draws last and so on top.
  LayersCurrent = LayersCount() - 1;
  return LayersCurrent;
}

void TImageView::LayersClear() {
  Layers.clear();
  LayersCurrent = 0;
}

void TImageView::LayersMerge(int Width, int Height) {
  if (Layers.empty()) return;
  const TIELayer& base = *Layers.front();
  // A size of 0 or less is taken from the first layer's far edge: PosX 10 and width 100 give 110.
  MergeLayers(Layers, Width > 0 ? Width : base.PosX + base.Width(), Height > 0 ? Height : base.PosY + base.Height(),
              bitmap_);
}

void MergeLayers(const TIELayerList& Layers, int CanvasWidth, int CanvasHeight, TIEBitmap& Out, TRGB Background) {
  Out.Allocate(std::max(CanvasWidth, 1), std::max(CanvasHeight, 1), ie24RGB);
  Out.Fill(Background);
  // Coverage starts at 0, so pixels no layer touches show the background colour but stay
  // transparent in the alpha channel.
  TIEBitmap& cover = Out.AlphaChannel();
  for (int y = 0; y < cover.Height(); ++y) std::fill_n(cover.ScanLine(y), cover.Width(), uint8_t(0));
  for (const auto& lp : Layers) {
    const TIELayer& L = *lp;
    if (!L.Visible || L.IsMask || L.Bitmap.IsEmpty()) continue;
    const TIEBitmap* src = &L.Bitmap;
    TIEBitmap sized;
    if (L.Width() != L.Bitmap.Width() || L.Height() != L.Bitmap.Height()) {
      IEResample(L.Bitmap, sized, L.Width(), L.Height(), L.UseResampleFilter ? L.ResampleFilter : rfNone);
      if (L.Bitmap.HasAlphaChannel()) {
        TIEBitmap a;
        // Alpha is scaled on its own to the same size, so its rows match the scaled colours in the
        // loop below.
        IEResample(*L.Bitmap.AlphaChannelPtr(), a, L.Width(), L.Height(), rfNone);
        sized.AlphaChannel().Assign(a);
      }
      src = &sized;
    }
    // Opacity becomes 0 to 255, rounded: 0.5 gives 128.
    const int op = int(std::clamp(L.Opacity, 0.0, 1.0) * 255.0 + 0.5);
    const TIEBitmap* alpha = src->AlphaChannelPtr();
    for (int y = 0; y < src->Height(); ++y) {
      const int ty = L.PosY + y;
      if (ty < 0 || ty >= Out.Height()) continue;
      const uint8_t* ar = alpha ? alpha->ScanLine(y) : nullptr;
      uint8_t* cr = cover.ScanLine(ty);
      for (int x = 0; x < src->Width(); ++x) {
        const int tx = L.PosX + x;
        if (tx < 0 || tx >= Out.Width()) continue;
        const int a = (ar ? ar[x] : 255) * op / 255;
        if (a == 0) continue;
        const TRGB c = src->GetPixelRGB(x, y);
        TRGB& d = Out.Pixels_ie24RGB(tx, ty);
        // Adding 127 rounds to the nearest: colour 200 over 50 with a = 100 gives 27877 / 255 =
        // 109.
        d.r = uint8_t((c.r * a + d.r * (255 - a) + 127) / 255);
        d.g = uint8_t((c.g * a + d.g * (255 - a) + 127) / 255);
        d.b = uint8_t((c.b * a + d.b * (255 - a) + 127) / 255);
        // Coverage builds up across layers: 128 over 128 gives 128 + 63 = 191.
        cr[tx] = uint8_t(a + cr[tx] * (255 - a) / 255);
      }
    }
  }
}
