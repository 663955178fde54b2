// Content detection over arbitrary bytes, from the start and from an inner position.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "imageio/imageio.h"
#include "imageio/registry.h"
#include "platform/streams.h"

// Runs detection from two start positions and checks that the stream comes back to where it was,
// that the type is in range and that a found header's length fits the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = [] {
    ImageIOInitialize();
    return true;
  }();
  (void)started;
  TIEMemStream mem(data, int64_t(size));
  // With size 10 and first byte 25 the inner start is 25 % 11 = 3; the + 1 also allows the very
  // end.
  for (int64_t start : {int64_t(0), int64_t(size > 0 ? data[0] % (size + 1) : 0)}) {
    mem.SetPosition(start);
    TIOFileType t = DetectStreamType(mem);
    if (mem.Position() != start || t < 0 || t > 29) std::abort();
    TIEBufferedReadStream buffered(mem, 64, true);
    (void)DetectStreamType(buffered);
    // The buffered stream reads through mem and may have moved it.
    mem.SetPosition(start);
    int64_t len = 0;
    if (ReadStreamHeader(mem, "JFIF", len) && (len < 0 || start + 12 + len > int64_t(size))) std::abort();
  }
  return 0;
}
