// The maker-note reader over arbitrary bytes (the first byte picks the EXIF byte order and where
// the note sits), then a rewrite, which must read back as the bytes written, before and after the
// written note is moved by the relocator.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "imageio/metadata/makernote.h"
#include "platform/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool le = data[0] & 1;
  const int64_t at = (data[0] >> 1) & 0x3F;
  std::vector<uint8_t> bytes(size_t(at), 0);
  bytes.insert(bytes.end(), data + 1, data + size);
  TMemoryStream s(bytes);
  s.SetPosition(at);
  TIETagsHandler h;
  h.ReadFromStream(s, int64_t(size) - 1, le, at);
  for (int i = 0; i < 300; ++i) {
    (void)h.GetIntegerArray(uint16_t(i));
    (void)h.GetRational(uint16_t(i));
    (void)h.GetString(uint16_t(i));
  }
  TMemoryStream out;
  out.SetSize(at);
  out.SetPosition(at);
  const int64_t n = h.WriteToStream(out, 0);
  if (n == 0) return 0;
  const std::vector<uint8_t> written(out.Bytes().begin() + at, out.Bytes().begin() + at + n);
  TIETagsHandler back;
  out.SetPosition(at);
  back.ReadFromStream(out, n, le, at);
  if (back.UnparsedDataLength() != n ||
      !std::equal(written.begin(), written.end(), back.UnparsedData()))
    std::abort();
  (void)TIETagsHandlerRelocator(out, at, 100, true, n).Relocate();
  (void)MakeNoteFileOffsets(out, at, n, le, at + 100, 30);
  if (out.Size() != at + n) std::abort();  // the relocator and the file-offset pass rewrite in place only
  return 0;
}
