#pragma once
// Decoder of lossless JPEG frames (predictive coding with Huffman-coded differences, SOF3), as
// DICOM stores them under the transfer syntaxes 1.2.840.10008.1.2.4.57 and .70.
#include <cstddef>
#include <cstdint>

#include "imageio/progress.h"

class TStream;

// Where the decoded samples go: Width x Height x Components samples as contiguous rows of
// interleaved components (R, G, B for three). Exactly one of Output16 / Output8 is given; its
// room, in samples, is Capacity. The frame must have exactly these dimensions.
struct TIELosslessJpegOutput {
  uint16_t* Output16 = nullptr;
  uint8_t* Output8 = nullptr;
  size_t Capacity = 0;
  int Width = 0;
  int Height = 0;
  int Components = 1;  // 1 or 3
};

// Decodes the frame held in the next Length bytes of Stream. The output is cleared first; each
// sample is stored shifted left by the point transform, modulo 2^8 or 2^16. Progress (may be
// null) receives the percentage of compressed bytes consumed whenever it changes, and its
// Aborting flag stops the decode. Returns false for a damaged or unsupported frame (no lossless
// frame header, dimensions other than the output's, bad tables, data that ends early); the
// samples decoded up to the fault are kept.
bool DecodeLosslessJpeg(TStream& Stream, const TIELosslessJpegOutput& Output, TProgressRec* Progress,
                        int64_t Length);
