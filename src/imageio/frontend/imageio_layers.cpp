// Layered loads and saves of the front end: the layers of a PSD or layered-image file go into an
// attached view's layer list, and a view's layers are written back as such a file.
#include <algorithm>
#include <optional>

#include "imageio/imageio.h"
#include "imageio/params.h"
#include "platform/view.h"

namespace {

// The listed layers into the view. When the first layer does not cover the document from (0, 0)
// a locked, transparent, unnamed background of the document's size goes first, so that positions
// keep their meaning and the document keeps its size.
void PutLayersIntoView(TImageView& View, TIELayerList& Listed, bool Replace, int Width, int Height) {
  if (Replace) View.LayersClear();
  const TIELayer& first = *Listed.front();
  if (first.PosX != 0 || first.PosY != 0 || first.Width() < Width || first.Height() < Height) {
    TIELayer& bg = View.Layer(View.LayersAdd());
    bg.Locked = true;
    bg.Bitmap.Allocate(std::max(Width, 1), std::max(Height, 1), ie24RGB);
    TIEBitmap& a = bg.Bitmap.AlphaChannel();
    for (int y = 0; y < a.Height(); ++y) std::fill_n(a.ScanLine(y), a.Width(), uint8_t(0));
  }
  for (auto& l : Listed) {
    View.Layers.push_back(std::move(l));
    View.LayersCurrent = View.LayersCount() - 1;
  }
  Listed.clear();
}

// The background PutLayersIntoView adds: it only gives the document its size.
bool IsPlaceholderBackground(const TIELayer& L) {
  if (!L.Locked || L.IsMask || L.PosX != 0 || L.PosY != 0 || !L.Name.empty() || L.GroupMark != 0 ||
      !L.Bitmap.HasAlphaChannel() || L.Bitmap.IsEmpty())
    return false;
  const TIEBitmap& a = *L.Bitmap.AlphaChannelPtr();
  for (int y = 0; y < a.Height(); ++y) {
    const uint8_t* r = a.ScanLine(y);
    if (std::any_of(r, r + a.Width(), [](uint8_t v) { return v != 0; })) return false;
  }
  return true;
}

// Takes a view's first layer out of its list for a save and puts it back when done: the list
// meanwhile holds the layers to write, with no empty place that a repaint could meet.
class TFirstLayerHeldBack {
public:
  explicit TFirstLayerHeldBack(TIELayerList& Owner) : owner_(Owner), held_(std::move(Owner.front())) {
    owner_.erase(owner_.begin());
  }
  ~TFirstLayerHeldBack() { owner_.insert(owner_.begin(), std::move(held_)); }
  TFirstLayerHeldBack(const TFirstLayerHeldBack&) = delete;
  TFirstLayerHeldBack& operator=(const TFirstLayerHeldBack&) = delete;

private:
  TIELayerList& owner_;
  std::unique_ptr<TIELayer> held_;
};

}  // namespace

TImageIO::TFrameReader TImageIO::LayeredReader(TIOFileType Type) {
  const TIEFormatModule* m = FormatModule(Type);
  TImageView* view = fImageView;
  const bool layered = view && m && m->ReadLayers && (Type != ioPSD || fParams->PSD_LoadLayers);
  if (!layered) {
    if (!m || !m->Read) return TFrameReader();
    return TFrameReader(m->Read);
  }
  return [m, view, Type](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, std::unique_ptr<TIEMask>&) {
    // PSD_LoadLayers and PSD_ReplaceLayers are options: the frame's ResetInfo keeps them.
    TIELayerList listed;
    m->ReadLayers(s, b, p, pr, listed);
    if (pr.Aborting || listed.empty()) return;
    const bool replace = Type != ioPSD || p.PSD_ReplaceLayers;
    // A document whose layers hold no pixels (only group markers or empty layers) keeps the
    // merged picture the reader gave.
    const bool pixels = std::any_of(listed.begin(), listed.end(),
                                    [](const std::unique_ptr<TIELayer>& l) { return !l->Bitmap.IsEmpty(); });
    PutLayersIntoView(*view, listed, replace, p.Width, p.Height);
    // The reader gives the layers instead of a merged picture: the view shows them merged.
    if (pixels) view->LayersMerge(p.Width, p.Height);
  };
}

TImageIO::TFrameWriter TImageIO::LayeredWriter(TIOFileType Type) {
  const TIEFormatModule* m = FormatModule(Type);
  TImageView* view = fImageView;
  if (!view || view->LayersCount() == 0 || !m || !m->WriteLayers) {
    if (!m || !m->Write) return TFrameWriter();
    return TFrameWriter(m->Write);
  }
  return [m, view, Type](TStream& s, TIEBitmap&, TIOParamsVals& p, TProgressRec& pr) {
    if (Type == ioLYR) {
      m->WriteLayers(s, nullptr, p, pr, view->Layers);
      return;
    }
    // The merged picture of every layer on the canvas the first layer spans. The background a
    // load added only for the document's size gives the canvas and is not written as a layer.
    const TIELayer& base = *view->Layers.front();
    const bool placeholder = view->LayersCount() > 1 && IsPlaceholderBackground(base);
    TIEBitmap merged;
    MergeLayers(view->Layers, base.PosX + base.Width(), base.PosY + base.Height(), merged);
    // In the pixel format of the first layer with pixels.
    TIEPixelFormat pf = ienull;
    for (size_t i = placeholder ? 1 : 0; i < view->Layers.size() && pf == ienull; ++i)
      if (!view->Layers[i]->IsMask && !view->Layers[i]->Bitmap.IsEmpty()) pf = view->Layers[i]->Bitmap.PixelFormat();
    if (pf != ienull && pf != ie24RGB) merged.ConvertToPixelFormat(pf);
    std::optional<TFirstLayerHeldBack> held;
    if (placeholder) held.emplace(view->Layers);
    m->WriteLayers(s, &merged, p, pr, view->Layers);
  };
}
