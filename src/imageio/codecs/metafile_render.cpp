// Metafile rendering through libwmf (WMF to SVG), libemf2svg (EMF to SVG) and librsvg, which
// the metafile back-end module wraps.
#include "imageio/codecs/metafile_render.h"

#include <algorithm>
#include <cstring>

#include "backends/metafile_backend.h"
#include "platform/backend_loader.h"
#include "platform/byteorder.h"
#include "platform/streams.h"

namespace {

constexpr int kScreenPpi = 96;
// Larger files are refused before any converter sees them.
constexpr size_t kMaxMetafileBytes = size_t(256) << 20;
constexpr int kMaxSide = 1 << 16;

bool IsPlaceableWmf(const uint8_t* d, size_t n) { return n >= 22 && LoadLE32(d) == 0x9AC6CDD7u; }
bool IsEmf(const uint8_t* d, size_t n) { return n >= 88 && LoadLE32(d) == 1 && std::memcmp(d + 40, " EMF", 4) == 0; }
// A plain WMF header: type 1 or 2, header size 9 words, version 0x100 or 0x300.
bool IsPlainWmf(const uint8_t* d, size_t n) {
  return n >= 18 && (LoadLE16(d) == 1 || LoadLE16(d) == 2) && LoadLE16(d + 2) == 9 &&
         (LoadLE16(d + 4) == 0x100 || LoadLE16(d + 4) == 0x300);
}

int ClampSide(int64_t v) { return v <= 0 ? 0 : int(std::min<int64_t>(v, kMaxSide)); }

// The converters live in a back-end module, loaded by the first metafile (null when missing).
const TIEMetafileBackend* Backend() {
  return static_cast<const TIEMetafileBackend*>(LoadBackendModule("metafile", BRIMOVA_METAFILE_BACKEND_VERSION));
}

// Takes the module's text and releases its buffer.
std::string TakeText(const TIEMetafileBackend& b, char* text, size_t len) {
  std::string s(text, len);
  b.FreeText(text);
  return s;
}

// libwmf: records to SVG text in memory, images inlined.
bool WmfToSvg(std::vector<uint8_t>& bytes, std::string& svg, int& w, int& h) {
  const TIEMetafileBackend* b = Backend();
  if (!b) return false;
  char* text = nullptr;
  size_t len = 0;
  unsigned dw = 0, dh = 0;
  if (!b->WmfToSvg(bytes.data(), bytes.size(), &text, &len, &dw, &dh)) return false;
  svg = TakeText(*b, text, len);
  if (w <= 0 || h <= 0) w = ClampSide(dw), h = ClampSide(dh);
  // The SVG layer draws every fill half transparent; metafile fills are opaque.
  for (size_t p; (p = svg.find("fill-opacity:0.5")) != std::string::npos;) svg.replace(p, 16, "fill-opacity:1");
  // Its root element lacks the SVG namespace.
  const size_t root = svg.find("<svg ");
  if (root != std::string::npos && svg.find("xmlns=\"http://www.w3.org/2000/svg\"") == std::string::npos)
    svg.insert(root + 5, "xmlns=\"http://www.w3.org/2000/svg\" ");
  return w > 0 && h > 0;
}

bool EmfToSvg(std::vector<uint8_t>& bytes, std::string& svg, int w, int h) {
  const TIEMetafileBackend* b = Backend();
  if (!b) return false;
  char* text = nullptr;
  size_t len = 0;
  if (!b->EmfToSvg(bytes.data(), bytes.size(), w, h, &text, &len)) return false;
  svg = TakeText(*b, text, len);
  // The converter places the drawing by the records' bounds, not by the header's frame, so a
  // drawing whose bounds differ from its frame shows shifted and smaller than GDI draws it.
  return !svg.empty();
}

}  // namespace

bool ReadMetafileHeaderSize(const uint8_t* d, size_t n, int& Width, int& Height, bool& Enhanced) {
  Width = Height = 0;
  Enhanced = false;
  if (IsPlaceableWmf(d, n)) {
    const int64_t left = int16_t(LoadLE16(d + 6)), top = int16_t(LoadLE16(d + 8));
    const int64_t right = int16_t(LoadLE16(d + 10)), bottom = int16_t(LoadLE16(d + 12));
    const int inch = LoadLE16(d + 14);
    if (inch > 0) {
      Width = ClampSide((right - left) * kScreenPpi / inch);
      Height = ClampSide((bottom - top) * kScreenPpi / inch);
    }
  } else if (IsEmf(d, n)) {
    Enhanced = true;
    // rclFrame is inclusive, in 0.01 mm.
    const int64_t fw = int64_t(int32_t(LoadLE32(d + 32))) - int32_t(LoadLE32(d + 24)) + 1;
    const int64_t fh = int64_t(int32_t(LoadLE32(d + 36))) - int32_t(LoadLE32(d + 28)) + 1;
    Width = ClampSide(fw * kScreenPpi / 2540);
    Height = ClampSide(fh * kScreenPpi / 2540);
  }
  return Width > 0 && Height > 0;
}

bool TIEMetafile::LoadFromBytes(std::vector<uint8_t> Bytes) {
  svg_.clear();
  width_ = height_ = 0;
  enhanced_ = false;
  const uint8_t* d = Bytes.data();
  const size_t n = Bytes.size();
  if (n == 0 || n > kMaxMetafileBytes) return false;
  int w = 0, h = 0;
  bool enh = false;
  ReadMetafileHeaderSize(d, n, w, h, enh);
  std::string svg;
  if (IsEmf(d, n)) {
    if (w <= 0 || h <= 0 || !EmfToSvg(Bytes, svg, w, h)) return false;
  } else if (IsPlaceableWmf(d, n) || IsPlainWmf(d, n)) {
    // libwmf reads the placeable header itself; a plain WMF gets the size of its drawing.
    if (!WmfToSvg(Bytes, svg, w, h)) return false;
  } else {
    return false;
  }
  svg_ = std::move(svg);
  enhanced_ = enh;
  width_ = w;
  height_ = h;
  return true;
}

bool TIEMetafile::LoadFromStream(TStream& Stream) {
  const int64_t left = Stream.Remaining();
  if (left <= 0 || uint64_t(left) > kMaxMetafileBytes) return LoadFromBytes({});
  std::vector<uint8_t> b(static_cast<size_t>(left));
  b.resize(size_t(Stream.Read(b.data(), left)));
  return LoadFromBytes(std::move(b));
}

bool TIEMetafile::LoadFromFile(const std::filesystem::path& FileName) {
  try {
    TIEWideFileStream f(FileName, fmOpenRead);
    return LoadFromStream(f);
  } catch (const std::exception&) {
    return LoadFromBytes({});
  }
}

bool TIEMetafile::Render(int W, int H, std::vector<uint8_t>& Pixels) const {
  if (svg_.empty() || W <= 0 || H <= 0 || W > kMaxSide || H > kMaxSide) return false;
  const TIEMetafileBackend* b = Backend();
  if (!b) return false;
  std::vector<uint8_t> px(size_t(W) * size_t(H) * 4);
  // Stretched to the target like a metafile drawn into a rectangle, aspect not kept.
  if (!b->RenderSvg(svg_.data(), svg_.size(), width_, height_, W, H, px.data())) return false;
  Pixels = std::move(px);
  return true;
}
