// Layered loads and saves of the front end: the layers of a PSD or layered-image file go into an
// attached view's layer list, and a view's layers are written back as such a file.
#include <algorithm>

#include "imageio/imageio.h"
#include "imageio/params.h"
#include "platform/view.h"

namespace {

// The listed layers into the view. When the first layer does not start at (0, 0) a locked,
// transparent background of the document's size goes first, so that positions keep their meaning.
void PutLayersIntoView(TImageView& View, TIELayerList& Listed, bool Replace, int Width, int Height) {
  if (Replace) View.LayersClear();
  if (Listed.front()->PosX != 0 || Listed.front()->PosY != 0) {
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
    PutLayersIntoView(*view, listed, replace, p.Width, p.Height);
    // The reader gives the layers instead of a merged picture: the view shows them merged.
    view->LayersMerge(p.Width, p.Height);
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
    // The merged picture of every layer, in the pixel format of the first layer.
    const TIELayer& base = *view->Layers.front();
    TIEBitmap merged;
    MergeLayers(view->Layers, base.PosX + base.Width(), base.PosY + base.Height(), merged);
    const TIEPixelFormat pf = base.Bitmap.PixelFormat();
    if (pf != ienull && pf != ie24RGB) merged.ConvertToPixelFormat(pf);
    m->WriteLayers(s, &merged, p, pr, view->Layers);
  };
}
