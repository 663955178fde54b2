/*
 * Keeps a camera maker note as raw bytes and as a repacked stream, side by side; changing the raw
 * bytes does not update the repacked form.
 */
#include "imageio/makernote.h"

void TIETagsHandler::Clear() {
  fUnparsedData.clear();
  fData.Clear();
}

void TIETagsHandler::Assign(const TIETagsHandler& Source) {
  if (&Source == this) return;
  fUnparsedData = Source.fUnparsedData;
  fData.Clear();
  fData.Bytes() = Source.fData.Bytes();
}

void TIETagsHandler::SetUnparsedData(const void* data, int32_t length) {
  if (!data || length <= 0) {
    fUnparsedData.clear();
    return;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  fUnparsedData.assign(p, p + length);
}
