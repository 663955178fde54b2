// The XMP/JSON dictionary reader over arbitrary bytes: APP1 segment lookup, parse, text form,
// re-parse and copy.
// Seeds (fuzz/corpus/xmp): exiftool_packet.xmp from `convert -size 4x4 xc:blue s.jpg;
// exiftool -XMP-dc:Title=Sea -XMP-dc:Subject+=a -XMP-dc:Subject+=b s.jpg; exiftool -xmp -b s.jpg`;
// dump.json, app1_segment.bin and comment.xml written by hand (printf).
#include <cstddef>
#include <cstdint>

#include "imageio/metadata/dictionary.h"
#include "platform/textutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* packet = FindXmpPacket(data, size);
  if (packet && (packet < data || packet > data + size)) __builtin_trap();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  TIEDictionary d;
  d.Parse(Utf8ToUtf16(BytesToUtf8(bytes)));
  WideString text = d.Dump();
  TIEDictionary back;
  back.Parse(text);
  TIEDictionary copy;
  copy.Assign(d);
  // Typed reads of whatever came out must answer or raise their own exceptions only.
  TIEStrStrEnumerator e;
  while (d.GetNext(e)) {
    try {
      (void)d.GetString(e.item->key, true);
      (void)d.GetDouble(e.item->key, true);
      (void)d.GetBoolean(e.item->key, true);
    } catch (const EIEException&) {
    } catch (const EIEConvertError&) {
    } catch (const std::bad_cast&) {
    }
  }
  std::vector<uint8_t> seg;
  BuildXmpApp1(bytes, seg);
  return 0;
}
