#pragma once
// Colour reduction for the writers of palette images: the constructor builds a palette of at
// most NCol colours for a bitmap, and GetRGBIndex answers the palette index of each pixel colour
// the writer stores.
//
// Palette sources, in this order:
//  - a 24-bit colour image (or a colour image of another format, reduced through a 24-bit copy)
//    with at most NCol distinct colours: exactly those colours, in order of first appearance;
//  - otherwise NeuQuant (a self-organising network) or a 5-bit histogram variance cut, chosen by
//    the global ColorReductionAlgorithm (-1: variance cut below 128 colours, NeuQuant from 128;
//    0: NeuQuant; 1: variance cut) with ColorReductionQuality as NeuQuant's quality;
//  - an ie8p bitmap: its own palette entries;
//  - a grey image: an even grey ramp from black to white (GrayScale() is then true, and the index
//    of a colour is its ramp position taken from the red byte, which writers of grey files store
//    as the grey level). With ExactGrey, for writers whose files carry the palette, a 24-bit grey
//    image whose levels the ramp would move and the palette can hold gets exactly those levels,
//    in order of first appearance (GrayScale() is then false: the indexes are no grey levels).
//
// The quantizer copies what it needs from the bitmap: it may outlive it. It is used by one thread.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/bitmap.h"
#include "platform/colouruse.h"

class TIEQuantizer {
public:
  // Fills ColorMap from index 0 with the palette (at most min(NCol, ColorMap.size()) entries,
  // NCol taken into 1..256); entries past those produced are left as they were.
  TIEQuantizer(const TIEBitmap& SrcBitmap, std::span<TRGB> ColorMap, int NCol, bool ExactGrey = false);
  ~TIEQuantizer();
  TIEQuantizer(const TIEQuantizer&) = delete;
  TIEQuantizer& operator=(const TIEQuantizer&) = delete;

  // Palette index of a colour, always in 0 .. ColorCount()-1 (a colour the palette does not hold
  // gets its nearest entry).
  int GetRGBIndex(TRGB c);
  // The same for a row of colours.
  void GetRGBIndexes(const TRGB* colors, int count, uint8_t* indexes);

  // Whether the palette is the even grey ramp (or the grey palette of an ie8p bitmap), so that an
  // index is a grey level of ColorCount() levels.
  bool GrayScale() const { return fGrayScale; }
  // Number of palette entries produced (at most the palette size asked for).
  int ColorCount() const { return fColorCount; }

private:
  struct NeuQuant;
  struct VarCut;
  enum class Mode { Exact, Grey, NeuQuant, VarCut, Palette, None };

  void Build(const TIEBitmap& bmp, std::span<TRGB> colorMap);
  int Nearest(TRGB c) const;
  int CachedNearest(TRGB c);
  int VarCutIndex(TRGB c);

  int fMethod = 0;  // 0 NeuQuant, 1 variance cut (when one of them ran)
  Mode fMode = Mode::None;
  bool fGrayScale = false;
  bool fExactGrey = false;
  int fNCol = 1;
  int fColorCount = 0;
  int fSearchCount = 0;  // entries a nearest-colour answer may pick
  std::unique_ptr<TIEColourSet> fSQ;
  std::unique_ptr<NeuQuant> fNQ;
  std::unique_ptr<VarCut> fVC;
  // The palette produced (for nearest-colour answers).
  std::vector<TRGB> fPalette;
  // Direct-mapped cache of answers that need a search (tag, valid bit, index per slot).
  std::vector<uint32_t> fCache;
  int fCacheBits = 12;
};
