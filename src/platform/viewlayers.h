#pragma once
// The layer model of a view and of the layered formats (PSD, the layered-image file): one bitmap
// per layer with its placement and display attributes. A list owns its layers; the front end
// moves them into and out of a view.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/bitmap.h"
#include "platform/imageproc.h"

// Magnifier settings of a layer (kept for the layered-image file).
struct TIELayerMagnify {
  bool Enabled = false;
  double Rate = 2.0;
  int Style = 0;   // ordinal of the magnifier's shape
  int Source = 0;  // ordinal of what the magnifier shows
};

class TIELayer {
public:
  TIELayer() = default;
  TIELayer(const TIELayer&) = default;
  TIELayer& operator=(const TIELayer&) = default;

  TIEBitmap Bitmap;
  int PosX = 0, PosY = 0;
  // 0..1; the layered-image file also keeps the older 0..255 Transparency.
  double Opacity = 1.0;
  int Transparency = 255;
  // Bytes as found in the file (8-bit code page text).
  std::string Name;
  bool Visible = true;
  bool VisibleBox = false;
  bool Cropped = false;
  bool Locked = false;
  bool IsMask = false;
  bool Selectable = true;
  bool DrawOuter = false;
  TIELayerMagnify Magnify;
  int Operation = 0;  // blend mode: ordinal of the render operation (0: normal)
  // A group marker of a layered document (no pixels of its own): 1 an open group, 2 a closed
  // group, 3 the end of a group; 0 for a plain layer.
  int GroupMark = 0;
  // Displayed size; 0 means the bitmap's own size.
  int ResizedWidth = 0, ResizedHeight = 0;
  TResampleFilter ResampleFilter = rfFastLinear;
  bool UseResampleFilter = false;
  std::vector<uint8_t> UserData;

  // The displayed size (the bitmap's size unless the layer was resized).
  int Width() const { return ResizedWidth > 0 ? ResizedWidth : Bitmap.Width(); }
  int Height() const { return ResizedHeight > 0 ? ResizedHeight : Bitmap.Height(); }
};

using TIELayerList = std::vector<std::unique_ptr<TIELayer>>;

// Draws the visible layers of a list (masks are not drawn) over each other in list order into
// Out: ie24RGB of CanvasWidth x CanvasHeight on Background, each layer at its position with its
// alpha channel and opacity (every blend mode composes as normal). An alpha channel of Out says
// where any layer covered the canvas.
void MergeLayers(const TIELayerList& Layers, int CanvasWidth, int CanvasHeight, TIEBitmap& Out,
                 TRGB Background = TRGB{255, 255, 255});
