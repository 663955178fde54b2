// Ordered reads, seeks and buffered reads over arbitrary bytes.
#include <cstdint>
#include <cstddef>

#include "platform/byteorder.h"
#include "platform/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIEMemStream mem(data, int64_t(size));
  TIEBufferedReadStream s(mem, 512, false);
  bool swap = size > 0 && (data[0] & 1);
  // Walk the data as a chain of (offset, width) records, as a directory reader would.
  for (int i = 0; i < 64 && s.Position() < s.Size(); ++i) {
    uint32_t next = ReadOrderedDWord(s, swap);
    (void)ReadOrderedWord(s, swap);
    (void)ReadOrderedQWord(s, !swap);
    s.Seek(int64_t(next % (size + 16)), soBeginning);
  }
  return 0;
}
