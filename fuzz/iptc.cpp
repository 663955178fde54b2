// The IPTC parser over arbitrary bytes (with or without the Photoshop resource head), then a
// write and re-read of what it found.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "imageio/metadata/markers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIEIPTCInfoList l;
  l.LoadFromStandardBuffer(data, int64_t(size));
  for (int i = 0; i < l.Count(); ++i) (void)l.GetStrings(i);
  for (bool header : {true, false}) {
    const std::vector<uint8_t> buf = l.SaveToStandardBuffer(header);
    TIEIPTCInfoList back;
    back.LoadFromStandardBuffer(buf.data(), int64_t(buf.size()));
    // Every dataset written (2:0 and empty ones aside) must come back.
    int written = 0;
    for (int i = 0; i < l.Count(); ++i)
      if (l.GetItemLength(i) > 0 && !(l.RecordNumber(i) == 2 && l.DataSet(i) == 0)) ++written;
    int read = 0;
    for (int i = 0; i < back.Count(); ++i)
      if (!(back.RecordNumber(i) == 2 && back.DataSet(i) == 0)) ++read;
    // (A first dataset of record 0x1C reads as part of a leading marker run.)
    bool markerRecord = false;
    for (int i = 0; i < l.Count(); ++i) markerRecord |= l.RecordNumber(i) == 0x1C;
    if (read != written && !markerRecord) std::abort();
  }
  return 0;
}
