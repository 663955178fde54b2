#pragma once
// TIETagsHandler: one camera maker note, kept as the raw bytes read and as a repacked
// little-endian IFD (entry count, 12-byte entries, then the out-of-line values).
#include <cstdint>
#include <vector>

#include "platform/streams.h"

class TIETagsHandler {
public:
  TIETagsHandler() = default;
  TIETagsHandler(const TIETagsHandler&) = delete;
  TIETagsHandler& operator=(const TIETagsHandler&) = delete;

  void Clear();
  void Assign(const TIETagsHandler& Source);
  bool IsEmpty() const { return fUnparsedData.empty() && fData.Size() == 0; }

  // The note exactly as read.
  const uint8_t* UnparsedData() const { return fUnparsedData.empty() ? nullptr : fUnparsedData.data(); }
  int32_t UnparsedDataLength() const { return int32_t(fUnparsedData.size()); }
  void SetUnparsedData(const void* data, int32_t length);
  // The repacked IFD.
  TMemoryStream& Data() { return fData; }
  const std::vector<uint8_t>& DataBytes() const { return fData.Bytes(); }

private:
  std::vector<uint8_t> fUnparsedData;
  TMemoryStream fData;
};
