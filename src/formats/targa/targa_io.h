#pragma once
// What the Targa reader and writer share: the header, the footer and the extension area.
#include <cstdint>
#include <cstring>

#include "platform/byteorder.h"

namespace targa {

constexpr int kHeaderSize = 18;
constexpr int kFooterSize = 26;
constexpr int kExtSize = 495;
constexpr char kSignature[18] = "TRUEVISION-XFILE.";  // with its zero byte: 18 bytes

// Fields of the extension area (offsets inside it).
constexpr int kExtAuthor = 2, kExtDate = 367, kExtJob = 379, kExtKey = 470, kExtAspect = 474, kExtGamma = 478,
              kExtAttributes = 494;
constexpr int kTextField = 41;

struct THeader {
  uint8_t idLength = 0, mapType = 0, imageType = 0;
  uint16_t mapFirst = 0, mapLength = 0;
  uint8_t mapEntrySize = 0;
  uint16_t xOrigin = 0, yOrigin = 0, width = 0, height = 0;
  uint8_t depth = 0, descriptor = 0;
};

inline THeader ParseHeader(const uint8_t* b) {
  THeader h;
  h.idLength = b[0];
  h.mapType = b[1];
  h.imageType = b[2];
  h.mapFirst = LoadLE16(b + 3);
  h.mapLength = LoadLE16(b + 5);
  h.mapEntrySize = b[7];
  h.xOrigin = LoadLE16(b + 8);
  h.yOrigin = LoadLE16(b + 10);
  h.width = LoadLE16(b + 12);
  h.height = LoadLE16(b + 14);
  h.depth = b[16];
  h.descriptor = b[17];
  return h;
}

inline void StoreHeader(const THeader& h, uint8_t* b) {
  b[0] = h.idLength;
  b[1] = h.mapType;
  b[2] = h.imageType;
  StoreLE16(b + 3, h.mapFirst);
  StoreLE16(b + 5, h.mapLength);
  b[7] = h.mapEntrySize;
  StoreLE16(b + 8, h.xOrigin);
  StoreLE16(b + 10, h.yOrigin);
  StoreLE16(b + 12, h.width);
  StoreLE16(b + 14, h.height);
  b[16] = h.depth;
  b[17] = h.descriptor;
}

}  // namespace targa
