// The TIFF directory reader over arbitrary bytes: the header probe, every directory of the chain
// and every value of every entry.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imageio/metadata/tiffifd.h"
#include "platform/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIEMemStream s(data, int64_t(size));
  bool le = true, big = false;
  int64_t off = 0;
  int osize = 4;
  if (!ReadTiffHeader(s, nullptr, le, off, osize, big)) {
    // The directory opener of the file editor takes what the probe refuses too.
    s.SetPosition(0);
    TIETIFFIFDReader r;
    int count = 0;
    ReadTiffIfd(s, count, 1, r);
    return 0;
  }
  TIETIFFIFDReader r;
  r.Stream = &s;
  r.LittleEndian = le;
  r.IsBigTIFF = big;
  r.DataPosSize = osize;
  int count = 0;
  std::vector<int64_t> values;
  std::vector<uint8_t> bytes;
  for (int index = 0; index < 8 && r.ReadIFD(index, count, off); ++index) {
    for (int i = 0; i < r.NumTags; ++i) {
      const uint16_t tag = r.GetTagID(i);
      (void)r.GetDataLengthInBytes(i);
      (void)r.GetItem(i, 0);
      (void)r.GetItem(i, r.GetDataNum(i) - 1);
      (void)r.ReadRational(tag, 1, 0.0);
      r.ReadArrayIntegers(values, tag);
      r.ReadRawDataAsArrayOfByte(tag, bytes);
      (void)r.ReadString(tag, true);
      (void)r.ReadWideString(tag);
    }
  }
  return 0;
}
