#pragma once
// Pieces shared by the GIF reader, writer and frame editors.
#include <array>
#include <cstdint>
#include <vector>

#include "imageio/progress.h"
#include "platform/ie_types.h"

class TStream;
class TIEBitmap;
class TIOParamsVals;

namespace gifdetail {

// Every table is held with 256 entries, the ones the file does not give left black, so that
// any index byte picks a defined colour.
using TGifTable = std::array<TRGB, 256>;

inline void ReportProgress(TProgressRec& Progress, int per) {
  if (Progress.fOnProgress) Progress.fOnProgress(Progress.Sender, per);
}

// Entries of a table whose size bits (bits 2-0 of a packed byte) are n.
inline int TableEntries(uint8_t packed) { return 2 << (packed & 7); }

// Reads `entries` R,G,B triples into a table as B,G,R. False when the stream ends first.
bool ReadColorTable(TStream& Stream, int entries, TGifTable& table);

// Skips data sub-blocks until a length 0. False when the stream ends first.
bool SkipSubBlocks(TStream& Stream);

// A frame ready to be stored: its index buffer, its palette (R,G,B in file order) and the
// values of its graphic control extension and descriptor.
struct TGifFrame {
  int Width = 0, Height = 0;
  int Bits = 8;                    // table size bits (2^Bits entries are written)
  std::vector<uint8_t> Indexes;    // Width x Height (+9 spare bytes)
  std::vector<uint8_t> PaletteRGB;  // 3 x 2^Bits bytes
  int BackgroundIndex = 0;
  bool Transparent = false;
  int TransparentIndex = 0;
};

// Builds the frame of a bitmap with the record's options (bits per sample, transparency,
// background). Sets GIF_FlagTranspColor when the bitmap has an alpha channel. False (with
// Aborting set) when the bitmap cannot be stored.
bool PrepareGifFrame(TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress, TGifFrame& Frame);

// Appends the graphic control extension, the image descriptor (with a local table when
// LocalTable), and the LZW data. False with Aborting set when there is no compressor.
bool WriteGifImage(std::vector<uint8_t>& Out, const TGifFrame& Frame, TIOParamsVals& Params, bool LocalTable,
                   TProgressRec& Progress, bool ReportBeforeData);

void PutLE16(std::vector<uint8_t>& Out, int v);

// Frames (image blocks) of the GIF at the stream's position, which is restored; 0 for no GIF.
int CountGifFrames(TStream& Stream);

}  // namespace gifdetail
