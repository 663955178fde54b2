#pragma once
// Interface of the metafile back end (module brimova_metafile, see platform/backend_loader.h):
// libwmf turns WMF records and libemf2svg EMF records into SVG text, librsvg draws SVG text.
// Plain C types only: the module and the library share no C++ object.
#include <stddef.h>
#include <stdint.h>

#define BRIMOVA_METAFILE_BACKEND_VERSION 1

struct TIEMetafileBackend {
  int Version;  // BRIMOVA_METAFILE_BACKEND_VERSION
  // WMF (placeable or plain) to SVG with inlined images. On success (1) *Svg holds *Length bytes
  // (release with FreeText) and DisplayWidth, DisplayHeight the drawing's size at 96 pixels per
  // inch; 0 when the records cannot be read or played.
  int (*WmfToSvg)(uint8_t* Data, size_t Size, char** Svg, size_t* Length, unsigned* DisplayWidth,
                  unsigned* DisplayHeight);
  // EMF to SVG of Width x Height pixels (EMF+ records included); 1 with *Svg as above, else 0.
  int (*EmfToSvg)(uint8_t* Data, size_t Size, int Width, int Height, char** Svg, size_t* Length);
  void (*FreeText)(char* Text);
  // Draws the SVG stretched to W x H (aspect not kept) onto a transparent surface: Pixels (W * H * 4
  // bytes) receives premultiplied B, G, R, A quadruples, top row first. The SVG's own size, or
  // FallbackWidth x FallbackHeight when it states none, is what gets stretched. 1 when drawn.
  int (*RenderSvg)(const char* Svg, size_t Length, double FallbackWidth, double FallbackHeight, int W, int H,
                   uint8_t* Pixels);
};
