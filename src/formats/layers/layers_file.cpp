// Reading and writing the layered-image file. Layer images stored as files of another format
// loads through TImageIO (and saves through it), so that every such layer is exactly what that
// format's front-end load and save give; raw layers go through layers_raw.cpp.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>
#include <unistd.h>
#include <zlib.h>

#include "formats/layers/layers.h"
#include "formats/layers/layers_internal.h"
#include "formats/layers/layers_raw.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "platform/byteorder.h"
#include "platform/exceptions.h"
#include "platform/savetemp.h"
#include "platform/streams.h"

namespace fs = std::filesystem;

namespace {

constexpr char kMagic[13] = {'B', 'R', 'I', 'M', 'O', 'V', 'A', 'L', 'A', 'Y', 'E', 'R', 'S'};
// zlib cannot expand data by more than this factor; it bounds what a compressed layer may
// claim to hold before anything is allocated.
constexpr uint64_t kMaxInflateRatio = 1032;
constexpr size_t kChunk = 1 << 16;

// ---- writing -----------------------------------------------------------------------------

class TOut {
public:
  void U8(uint8_t v) { b.push_back(v); }
  void Bool(bool v) { U8(v ? 1 : 0); }
  void I32(int32_t v) {
    uint8_t t[4];
    StoreLE32(t, uint32_t(v));
    b.insert(b.end(), t, t + 4);
  }
  void F64(double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    I32(int32_t(uint32_t(u)));
    I32(int32_t(uint32_t(u >> 32)));
  }
  void Raw(const void* p, size_t n) { b.insert(b.end(), (const uint8_t*)p, (const uint8_t*)p + n); }
  std::vector<uint8_t> b;
};

// The record of one layer up to (not including) its 8-byte image position.
void BuildRecord(const TIELayer& l, TOut& o) {
  o.Bool(l.Visible);
  o.Bool(l.VisibleBox);
  o.I32(l.Transparency);
  o.F64(l.Opacity);
  o.I32(l.PosX);
  o.I32(l.PosY);
  o.Bool(l.Cropped);
  o.Bool(l.Locked);
  o.Bool(l.Magnify.Enabled);
  o.F64(l.Magnify.Rate);
  o.U8(uint8_t(l.Magnify.Style));
  o.U8(uint8_t(l.Magnify.Source));
  o.U8(uint8_t(l.Operation));
  o.I32(l.ResizedWidth);
  o.I32(l.ResizedHeight);
  o.U8(uint8_t(l.ResampleFilter));
  o.Bool(l.UseResampleFilter);
  o.I32(int32_t(l.Name.size()));
  o.Raw(l.Name.data(), l.Name.size());
  o.I32(int32_t(l.UserData.size()));
  o.Raw(l.UserData.data(), l.UserData.size());
  o.Bool(l.IsMask);
  o.Bool(l.Selectable);
  o.Bool(l.DrawOuter);
}

void WriteU32At(TStream& s, int64_t at, uint32_t v) {
  const int64_t back = s.Position();
  uint8_t t[4];
  StoreLE32(t, v);
  s.SetPosition(at);
  s.WriteBuffer(t, 4);
  s.SetPosition(back);
}

bool WritePlainRaw(TStream& s, const TIEBitmap& b) {
  const uint64_t size = LayersRawSize(b);
  if (size > std::numeric_limits<uint32_t>::max()) return false;  // the size field would wrap
  uint8_t t[4];
  StoreLE32(t, uint32_t(size));
  s.WriteBuffer(t, 4);
  LayersWriteRaw(b, [&](const void* p, size_t n) { s.WriteBuffer(p, int64_t(n)); });
  return true;
}

bool WriteDeflatedRaw(TStream& s, const TIEBitmap& b) {
  const int64_t sizeAt = s.Position();
  const uint8_t zero[4] = {};
  s.WriteBuffer(zero, 4);
  z_stream z{};
  if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) return false;
  std::vector<uint8_t> out(kChunk);
  auto pump = [&](int flush) {
    do {
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
      const int r = deflate(&z, flush);
      if (r == Z_STREAM_ERROR) throw EIEException("deflate failed");
      s.WriteBuffer(out.data(), int64_t(out.size() - z.avail_out));
      if (r == Z_STREAM_END) return;
    } while (z.avail_out == 0 || flush == Z_FINISH);
  };
  try {
    LayersWriteRaw(b, [&](const void* p, size_t n) {
      const uint8_t* q = static_cast<const uint8_t*>(p);
      while (n > 0) {  // avail_in is 32-bit
        const size_t part = n > (size_t(1) << 30) ? (size_t(1) << 30) : n;
        z.next_in = const_cast<Bytef*>(q);
        z.avail_in = uInt(part);
        pump(Z_NO_FLUSH);
        q += part;
        n -= part;
      }
    });
    z.next_in = nullptr;
    z.avail_in = 0;
    pump(Z_FINISH);
  } catch (...) {
    deflateEnd(&z);
    throw;
  }
  const uint64_t total = z.total_out;
  deflateEnd(&z);
  if (total > std::numeric_limits<uint32_t>::max()) return false;
  WriteU32At(s, sizeAt, uint32_t(total));
  return true;
}

// The layer image as a whole file of another format, written by the front end.
bool WriteLayerFile(TStream& s, const TIEBitmap& b, int32_t code) {
  TImageIO io;
  io.IEBitmap()->Assign(b);
  TIOParamsVals& p = io.Params();
  switch (b.PixelFormat()) {
    case ie1g: p.BitsPerSample = 1; p.SamplesPerPixel = 1; break;
    case ie8g: p.BitsPerSample = 8; p.SamplesPerPixel = 1; p.JPEG_ColorSpace = ioJPEG_GRAYLEV; break;
    default: p.BitsPerSample = 8; p.SamplesPerPixel = 3; p.JPEG_ColorSpace = ioJPEG_YCbCr; break;
  }
  // Built in memory first: writers may place offsets from the start of their own stream.
  TMemoryStream ms;
  io.SaveToStream(ms, code);
  if (io.Aborting || ms.Size() == 0) return false;
  s.WriteBuffer(ms.Memory(), ms.Size());
  return true;
}

bool SaveLayers(TStream& s, const TIELayerList& layers, int32_t code) {
  if (layers.empty() || layers.size() > size_t(std::numeric_limits<int32_t>::max())) return false;
  for (const auto& l : layers)
    if (!l || l->Name.size() > size_t(std::numeric_limits<int32_t>::max()) ||
        l->UserData.size() > size_t(std::numeric_limits<int32_t>::max()))
      return false;
  if (code == ioTIFF) code = ioPNG;
  if (code != kLayersDeflatedRaw && code != kLayersPlainRaw && !LayersCanStoreAs(code)) return false;

  TOut head;
  head.Raw(kMagic, sizeof kMagic);
  head.I32(kLayersVersion);
  head.I32(code);
  head.I32(int32_t(layers.size()));
  s.WriteBuffer(head.b.data(), int64_t(head.b.size()));

  std::vector<int64_t> slots;
  for (const auto& l : layers) {
    TOut rec;
    BuildRecord(*l, rec);
    s.WriteBuffer(rec.b.data(), int64_t(rec.b.size()));
    slots.push_back(s.Position());
    const uint8_t zero[8] = {};
    s.WriteBuffer(zero, 8);
  }
  for (size_t i = 0; i < layers.size(); ++i) {
    const int64_t at = s.Position();
    WriteU32At(s, slots[i], uint32_t(uint64_t(at)));
    WriteU32At(s, slots[i] + 4, uint32_t(uint64_t(at) >> 32));
    const TIEBitmap& b = layers[i]->Bitmap;
    bool ok;
    if (code == kLayersDeflatedRaw) ok = WriteDeflatedRaw(s, b);
    else if (code == kLayersPlainRaw) ok = WritePlainRaw(s, b);
    // A layer without pixels (an empty layer, a group marker) has no image file to be: it is
    // stored in the plain raw form, which the reader tells apart by its tag.
    else if (b.IsEmpty()) ok = WritePlainRaw(s, b);
    else ok = WriteLayerFile(s, b, code);
    if (!ok) return false;
    s.Seek(0, soEnd);
  }
  return true;
}

// ---- reading -----------------------------------------------------------------------------

// Exact reads from the stream; a short read is damage.
class TIn {
public:
  explicit TIn(TStream& s) : s_(s) {}
  void Bytes(void* p, int64_t n) {
    if (n < 0 || s_.Read(p, n) != n) throw EReadError("layered file: data ends early");
  }
  uint8_t U8() {
    uint8_t v;
    Bytes(&v, 1);
    return v;
  }
  bool Bool() { return U8() != 0; }
  int32_t I32() {
    uint8_t t[4];
    Bytes(t, 4);
    return int32_t(LoadLE32(t));
  }
  uint32_t U32() { return uint32_t(I32()); }
  double F64() {
    uint8_t t[8];
    Bytes(t, 8);
    const uint64_t u = LoadLE64(t);
    double v;
    std::memcpy(&v, &u, 8);
    return v;
  }
  // A length field: it must fit in what the stream still holds.
  int32_t Length() {
    const int32_t n = I32();
    if (n < 0 || n > s_.Remaining()) throw EReadError("layered file: bad length");
    return n;
  }

private:
  TStream& s_;
};

// Bytes of the smallest record of a version (empty name and user data).
int64_t MinRecordBytes(int32_t v) {
  int64_t n = 1 + 1 + 4 + 4 + 4 + 1 + 1 + 1 + 8 + 1 + 1 + 4 + 4 + 8;
  if (v > 6) n += 8;
  if (v > 2) n += 1 + 1 + 1 + 4 + 4 + 1;
  if (v > 3) n += 1;
  if (v > 5) n += 1;
  return n;
}

void ReadRecord(TIn& in, int32_t v, TIELayer& l) {
  l.Visible = in.Bool();
  l.VisibleBox = in.Bool();
  l.Transparency = in.I32();
  if (v > 6) l.Opacity = in.F64();
  l.PosX = in.I32();
  l.PosY = in.I32();
  l.Cropped = in.Bool();
  l.Locked = in.Bool();
  l.Magnify.Enabled = in.Bool();
  l.Magnify.Rate = in.F64();
  l.Magnify.Style = in.U8();
  if (v > 2) l.Magnify.Source = in.U8();
  l.Operation = in.U8();
  l.ResizedWidth = in.I32();
  l.ResizedHeight = in.I32();
  if (v > 2) {
    const int f = in.U8();
    if (f > int(rfBicubic)) throw EReadError("layered file: unknown resample filter");
    l.ResampleFilter = TResampleFilter(f);
    l.UseResampleFilter = in.Bool();
    l.Name.resize(size_t(in.Length()));
    in.Bytes(l.Name.data(), int64_t(l.Name.size()));
    l.UserData.clear();
    l.UserData.resize(size_t(in.Length()));
    in.Bytes(l.UserData.data(), int64_t(l.UserData.size()));
    l.IsMask = in.Bool();
  }
  if (v > 3) l.Selectable = in.Bool();
  if (v > 5) l.DrawOuter = in.Bool();
}

// Pulls exactly the requested bytes out of a zlib stream held in memory.
class TInflater {
public:
  explicit TInflater(std::vector<uint8_t> data) : data_(std::move(data)) {
    z_.next_in = data_.data();
    z_.avail_in = uInt(data_.size());
    ok_ = inflateInit(&z_) == Z_OK;
  }
  ~TInflater() {
    if (ok_) inflateEnd(&z_);
  }
  TInflater(const TInflater&) = delete;
  TInflater& operator=(const TInflater&) = delete;
  bool Get(void* dst, size_t n) {
    if (!ok_) return false;
    uint8_t* p = static_cast<uint8_t*>(dst);
    while (n > 0) {
      const size_t part = n > (size_t(1) << 30) ? (size_t(1) << 30) : n;
      z_.next_out = p;
      z_.avail_out = uInt(part);
      while (z_.avail_out > 0) {
        if (ended_) return false;
        const int r = inflate(&z_, Z_NO_FLUSH);
        if (r == Z_STREAM_END) ended_ = true;
        else if (r != Z_OK) return false;  // damaged, or no input left
      }
      p += part;
      n -= part;
    }
    return true;
  }

private:
  std::vector<uint8_t> data_;
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
};

bool ReadRawImage(TStream& s, int32_t code, TIEBitmap& b) {
  TIn in(s);
  const uint32_t size = in.U32();
  if (int64_t(size) > s.Remaining()) return false;
  if (code == kLayersPlainRaw) {
    int64_t left = size;
    auto get = [&](void* p, size_t n) {
      if (int64_t(n) > left || s.Read(p, int64_t(n)) != int64_t(n)) return false;
      left -= int64_t(n);
      return true;
    };
    return LayersReadRaw(b, get, size);
  }
  std::vector<uint8_t> packed(size);
  in.Bytes(packed.data(), int64_t(size));
  TInflater z(std::move(packed));
  return LayersReadRaw(b, [&](void* p, size_t n) { return z.Get(p, n); }, uint64_t(size) * kMaxInflateRatio + 64);
}

// The head of a raw layer (through zlib for deflated ones): size and samples, no pixels.
bool ReadRawParams(TStream& s, int32_t code, TIOParamsVals* params) {
  TIn in(s);
  const uint32_t size = in.U32();
  if (int64_t(size) > s.Remaining()) return false;
  TLayersRawHead head;
  bool ok;
  if (code == kLayersPlainRaw) {
    int64_t left = size;
    ok = LayersReadRawHead(head, [&](void* p, size_t n) {
      if (int64_t(n) > left || s.Read(p, int64_t(n)) != int64_t(n)) return false;
      left -= int64_t(n);
      return true;
    });
  } else {
    // The head sits in the first few hundred bytes of the inflated data.
    std::vector<uint8_t> packed(std::min<uint32_t>(size, 64 * 1024));
    in.Bytes(packed.data(), int64_t(packed.size()));
    TInflater z(std::move(packed));
    ok = LayersReadRawHead(head, [&](void* p, size_t n) { return z.Get(p, n); });
  }
  if (ok && params) LayersParamsFrom(head.Width, head.Height, head.PixelFormat, *params);
  return ok;
}

// True when the layer image at the stream's position is a plain raw form (the size, then the
// raw tag) rather than an image file: how a layer without pixels is stored whatever the file's
// compression. The position is kept.
bool IsPlainRawAt(TStream& s) {
  const int64_t at = s.Position();
  uint8_t head[4 + sizeof kLayersRawTag];
  const bool yes = s.Read(head, int64_t(sizeof head)) == int64_t(sizeof head) &&
                   std::memcmp(head + 4, kLayersRawTag, sizeof kLayersRawTag) == 0;
  s.SetPosition(at);
  return yes;
}

bool ReadLayerFile(TStream& s, int32_t code, bool native, TIEBitmap& b, TIOParamsVals* params, bool paramsOnly) {
  // The embedded file sees positions from its own start.
  TIEBufferedReadStream rs(s, 65536, true);
  TImageIO io;
  io.Params().IsNativePixelFormat = native;
  if (paramsOnly) {
    io.ParamsFromStreamFormat(rs, code);
    if (io.Aborting) return false;
  } else {
    if (!io.LoadFromStreamFormat(rs, code) || io.Aborting) return false;
    b.Swap(*io.IEBitmap());
  }
  if (params) {
    const TIOParamsVals& n = io.Params();
    params->Width = n.Width;
    params->Height = n.Height;
    params->BitsPerSample = n.BitsPerSample;
    params->SamplesPerPixel = n.SamplesPerPixel;
    params->SetDpiX(n.DpiX());
    params->SetDpiY(n.DpiY());
  }
  return true;
}

}  // namespace

bool LayersCanStoreAs(int32_t code) {
  // Layer and object files would nest; headerless raw bitmaps cannot be read without their
  // size given from outside.
  if (code == ioLYR || code == ioALL || code == ioIEV || code == ioBMPRAW) return false;
  const TIEFormatModule* m = FormatModule(code);
  return m && m->Read && m->Write;
}

bool LayersReadFile(TStream& s, const TLayersReadOptions& o, TIELayerList& out, int32_t& count,
                    TIOParamsVals* params, bool paramsOnly) {
  TIn in(s);
  const int64_t size = s.Size();
  uint8_t head[kLayersHeaderSize];
  if (s.Read(head, kLayersHeaderSize) != kLayersHeaderSize) return false;
  if (std::memcmp(head, kMagic, sizeof kMagic) != 0) return false;
  const int32_t version = int32_t(LoadLE32(head + 13));
  const int32_t code = int32_t(LoadLE32(head + 17));
  count = int32_t(LoadLE32(head + 21));
  if (version < 1) return false;
  if (code != kLayersDeflatedRaw && code != kLayersPlainRaw) {
    const TIEFormatModule* m = code > 0 ? FormatModule(code) : nullptr;
    if (!m || !m->Read || code == ioLYR || code == ioALL || code == ioIEV) return false;
  }
  if (count < 1 || int64_t(count) > s.Remaining() / MinRecordBytes(version)) return false;

  TIELayerList layers;
  for (int32_t i = 0; i < count; ++i) {
    auto l = std::make_unique<TIELayer>();
    ReadRecord(in, version, *l);
    const uint32_t lo = in.U32(), hi = in.U32();
    const uint64_t at = uint64_t(hi) << 32 | lo;
    if (at >= uint64_t(size)) return false;
    if (o.Index < 0 || o.Index == i) {
      TIOParamsVals* p = o.Index == i ? params : nullptr;
      const bool native = l->IsMask || o.NativePixelFormat;
      const int64_t next = s.Position();
      s.SetPosition(int64_t(at));
      bool ok;
      const int32_t form = code >= 0 && IsPlainRawAt(s) ? kLayersPlainRaw : code;
      if (form >= 0) {
        ok = ReadLayerFile(s, form, native, l->Bitmap, p, paramsOnly);
      } else if (paramsOnly) {
        ok = ReadRawParams(s, form, p);
      } else {
        ok = ReadRawImage(s, form, l->Bitmap);
        if (ok && p) LayersParamsFrom(l->Bitmap.Width(), l->Bitmap.Height(), l->Bitmap.PixelFormat(), *p);
      }
      if (!ok) return false;
      s.SetPosition(next);
    }
    layers.push_back(std::move(l));
  }
  out.swap(layers);
  return true;
}

void LayersParamsFrom(int w, int h, int pf, TIOParamsVals& p) {
  p.Width = w;
  p.Height = h;
  p.OriginalWidth = w;
  p.OriginalHeight = h;
  switch (pf) {
    case ie1g: p.BitsPerSample = 1; p.SamplesPerPixel = 1; break;
    case ie8p: case ie8g: p.BitsPerSample = 8; p.SamplesPerPixel = 1; break;
    case ie16g: p.BitsPerSample = 16; p.SamplesPerPixel = 1; break;
    case ie32f: p.BitsPerSample = 32; p.SamplesPerPixel = 1; break;
    case ieCMYK: p.BitsPerSample = 8; p.SamplesPerPixel = 4; break;
    case ie48RGB: p.BitsPerSample = 16; p.SamplesPerPixel = 3; break;
    default: p.BitsPerSample = 8; p.SamplesPerPixel = 3; break;
  }
}

bool IsLayersStream(TStream& Stream) {
  const int64_t p = Stream.Position();
  uint8_t head[kLayersHeaderSize];
  const bool yes = Stream.Read(head, kLayersHeaderSize) == kLayersHeaderSize &&
                   std::memcmp(head, kMagic, sizeof kMagic) == 0 && int32_t(LoadLE32(head + 13)) > 0;
  Stream.SetPosition(p);
  return yes;
}

bool LayersSaveToStream(TStream& Stream, const TIELayerList& Layers, int32_t CompressionFormat) {
  try {
    return SaveLayers(Stream, Layers, CompressionFormat);
  } catch (...) {
    return false;
  }
}

bool LayersSaveToFile(const fs::path& FileName, const TIELayerList& Layers, int32_t CompressionFormat) {
  // A temporary file in the same folder, renamed over the target once complete.
  fs::path tmp;
  std::error_code ec;
  bool ok = false;
  try {
    tmp = IECreateSaveTemp(FileName);
    {
      TIEWideFileStream f(tmp, fmCreate);
      ok = LayersSaveToStream(f, Layers, CompressionFormat);
    }
    if (ok) {
      ok = !IECommitSaveTemp(tmp, FileName);
    }
  } catch (...) {
    ok = false;
  }
  if (!ok && !tmp.empty()) fs::remove(tmp, ec);
  return ok;
}

bool LayersLoadFromStream(TStream& Stream, TIELayerList& Layers) {
  try {
    TIELayerList got;
    int32_t count = 0;
    if (!LayersReadFile(Stream, TLayersReadOptions(), got, count, nullptr, false)) return false;
    Layers.swap(got);
    return true;
  } catch (...) {
    return false;
  }
}

bool LayersLoadFromFile(const fs::path& FileName, TIELayerList& Layers) {
  try {
    TIEWideFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
    return LayersLoadFromStream(f, Layers);
  } catch (...) {
    return false;
  }
}
