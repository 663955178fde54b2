#pragma once
// The checks every format module must pass, run by each format's own test: what it saves loads
// back with the same pixels, is detected as its type, reads the same record without pixels,
// and damaged input fails cleanly.
#include <functional>
#include <string>
#include <vector>

#include "imageio/params.h"
#include "imageio/registry.h"
#include "platform/bitmap.h"

namespace formatcontract {

struct TContractCase {
  TIOFileType Type = ioUnknown;
  std::string Extension;                     // with the dot: ".png"
  std::vector<TIEPixelFormat> PixelFormats;  // the formats the module writes
  int MaxSampleError = 0;                    // 0 for lossless formats
  // False for a type that has no content test and is known by its extension alone: detection
  // must then claim the saved file for no type, and the parameters-only read is asked for the
  // type by name.
  bool DetectedByContent = true;
  // Options set on the record before each save, for formats whose defaults do not keep the
  // picture's size (icons resample to their entry sizes); the picture about to be saved is passed.
  std::function<void(TIOParamsVals&, const TIEBitmap&)> PrepareSave = nullptr;
};

// A small test picture of the given pixel format (smooth gradients, so that lossy formats stay
// close; a 16-entry palette for ie8p).
TIEBitmap MakePicture(TIEPixelFormat Format, int Width = 37, int Height = 23);

// Runs every check with gtest assertions (call it inside a TEST).
void CheckFormatContract(const TContractCase& Case);

}  // namespace formatcontract
