/*
 * Copies annotation marks between image records and moves the vector-layer block to and from
 * memory and streams. Marks are owned through pointers, so copying clones them, images included.
 * The block is held without its signature: the buffer form adds and strips it, while the stream
 * form uses a byte count instead. Both loaders clear first, so a failed load leaves the block
 * empty.
 */
#include "imageio/annotations.h"

#include <cstring>

// The first four attribute bytes in host order; memcpy because the byte array need not be aligned
// for uint32_t.
uint32_t TIEImagingObject::uType() const {
  uint32_t v;
  std::memcpy(&v, attrib.data(), 4);
  return v;
}

TIEImagingObject::TIEImagingObject(const TIEImagingObject& o)
    : attrib(o.attrib), points(o.points), text(o.text),
      image(o.image ? std::make_unique<TIEBitmap>(*o.image) : nullptr) {}

TIEImagingObject& TIEImagingObject::operator=(const TIEImagingObject& o) {
  if (this != &o) {
    attrib = o.attrib;
    points = o.points;
    text = o.text;
    image = o.image ? std::make_unique<TIEBitmap>(*o.image) : nullptr;
  }
  return *this;
}

TIEImagingObject* TIEImagingAnnot::Objects(int idx) {
  return idx >= 0 && idx < ObjectsCount() ? fObjects[size_t(idx)].get() : nullptr;
}

const TIEImagingObject* TIEImagingAnnot::Objects(int idx) const {
  return idx >= 0 && idx < ObjectsCount() ? fObjects[size_t(idx)].get() : nullptr;
}

// The reference survives later additions, since each mark has its own heap allocation; Clear or
// Assign ends it.
TIEImagingObject& TIEImagingAnnot::AddObject() {
  fObjects.push_back(std::make_unique<TIEImagingObject>());
  return *fObjects.back();
}

void TIEImagingAnnot::Assign(const TIEImagingAnnot& Source) {
  if (&Source == this) return;
  std::vector<std::unique_ptr<TIEImagingObject>> copy;
  copy.reserve(Source.fObjects.size());
  // Cloned aside, so an exception while copying leaves the current marks intact.
  for (const auto& o : Source.fObjects) copy.push_back(std::make_unique<TIEImagingObject>(*o));
  fObjects = std::move(copy);
}

bool TIEImageAnnot::BufferContainsImageAnnot(const void* buffer, int64_t buflen) {
  return buffer && buflen >= kSignatureLength && std::memcmp(buffer, kSignature, kSignatureLength) == 0;
}

void TIEImageAnnot::LoadFromBuffer(const void* buffer, int64_t buflen) {
  Clear();
  if (!BufferContainsImageAnnot(buffer, buflen)) return;
  const auto* p = static_cast<const uint8_t*>(buffer);
  fData.assign(p + kSignatureLength, p + buflen);
}

std::vector<uint8_t> TIEImageAnnot::SaveToBuffer() const {
  std::vector<uint8_t> out;
  // No data gives no bytes at all, not a bare signature; 5 data bytes give 17.
  if (fData.empty()) return out;
  out.reserve(kSignatureLength + fData.size());
  out.insert(out.end(), kSignature, kSignature + kSignatureLength);
  out.insert(out.end(), fData.begin(), fData.end());
  return out;
}

void TIEImageAnnot::SaveToStream(TStream& Stream) const {
  int32_t n = int32_t(fData.size());
  Stream.WriteBuffer(&n, 4);
  if (n > 0) Stream.WriteBuffer(fData.data(), n);
}

bool TIEImageAnnot::LoadFromStream(TStream& Stream) {
  Clear();
  int32_t n = 0;
  if (Stream.Read(&n, 4) != 4) return false;
  // Checked before resizing, so a damaged count cannot force a huge allocation.
  if (n < 0 || n > Stream.Remaining()) return false;
  fData.resize(size_t(n));
  if (n > 0 && Stream.Read(fData.data(), n) != n) {
    Clear();
    return false;
  }
  return true;
}
