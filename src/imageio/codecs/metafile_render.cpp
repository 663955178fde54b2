// Metafile rendering through libwmf (WMF to SVG), libemf2svg (EMF to SVG) and librsvg.
#include "imageio/codecs/metafile_render.h"

#include <cairo.h>
#include <emf2svg.h>
#include <librsvg/rsvg.h>
#include <libwmf/api.h>
#include <libwmf/svg.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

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

// libwmf: records to SVG text in memory, images inlined.
bool WmfToSvg(std::vector<uint8_t>& bytes, std::string& svg, int& w, int& h) {
  wmfAPI_Options opts{};
  opts.function = wmf_svg_function;
  const unsigned long flags = WMF_OPT_FUNCTION | WMF_OPT_IGNORE_NONFATAL | WMF_OPT_NO_ERROR | WMF_OPT_NO_DEBUG;
  wmfAPI* api = nullptr;
  if (wmf_api_create(&api, flags, &opts) != wmf_E_None) {
    if (api) wmf_api_destroy(api);
    return false;
  }
  bool ok = false;
  wmfD_Rect bbox{};
  if (wmf_mem_open(api, bytes.data(), long(bytes.size())) == wmf_E_None && wmf_scan(api, 0, &bbox) == wmf_E_None) {
    wmf_svg_t* dd = WMF_SVG_GetData(api);
    dd->out = wmf_stream_create(api, nullptr);
    dd->Description = const_cast<char*>("metafile");
    dd->bbox = bbox;
    dd->flags |= WMF_SVG_INLINE_IMAGES;
    unsigned int dw = 0, dh = 0;
    wmf_display_size(api, &dw, &dh, kScreenPpi, kScreenPpi);
    dd->width = dw;
    dd->height = dh;
    if (w <= 0 || h <= 0) w = ClampSide(dw), h = ClampSide(dh);
    const bool played = wmf_play(api, 0, &bbox) == wmf_E_None;
    char* buf = nullptr;
    unsigned long len = 0;
    if (dd->out) wmf_stream_destroy(api, dd->out, &buf, &len);
    if (played && buf && len > 0) {
      svg.assign(buf, len);
      ok = true;
      // The SVG layer draws every fill half transparent; metafile fills are opaque.
      for (size_t p; (p = svg.find("fill-opacity:0.5")) != std::string::npos;) svg.replace(p, 16, "fill-opacity:1");
      // Its root element lacks the SVG namespace.
      const size_t root = svg.find("<svg ");
      if (root != std::string::npos && svg.find("xmlns=\"http://www.w3.org/2000/svg\"") == std::string::npos)
        svg.insert(root + 5, "xmlns=\"http://www.w3.org/2000/svg\" ");
    }
    // The memory stream's buffer comes from the API's allocator and goes with it.
    wmf_mem_close(api);
  }
  wmf_api_destroy(api);
  return ok && w > 0 && h > 0;
}

bool EmfToSvg(std::vector<uint8_t>& bytes, std::string& svg, int w, int h) {
  generatorOptions o{};
  o.nameSpace = const_cast<char*>("svg");
  o.verbose = false;
  o.emfplus = true;
  o.svgDelimiter = true;
  o.imgWidth = w;
  o.imgHeight = h;
  char* out = nullptr;
  size_t outLen = 0;
  const int r = emf2svg(reinterpret_cast<char*>(bytes.data()), bytes.size(), &out, &outLen, &o);
  if (out && outLen > 0 && r != 0) svg.assign(out, outLen);
  std::free(out);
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
  GError* err = nullptr;
  RsvgHandle* h = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg_.data()), svg_.size(), &err);
  if (!h) {
    if (err) g_error_free(err);
    return false;
  }
  gdouble iw = 0, ih = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(h, &iw, &ih) || iw <= 0 || ih <= 0) iw = width_, ih = height_;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, W, H);
  bool ok = cairo_surface_status(s) == CAIRO_STATUS_SUCCESS;
  if (ok) {
    cairo_t* cr = cairo_create(s);
    // Stretched to the target like a metafile drawn into a rectangle, aspect not kept.
    cairo_scale(cr, W / iw, H / ih);
    RsvgRectangle vp{0, 0, iw, ih};
    ok = rsvg_handle_render_document(h, cr, &vp, &err);
    if (err) g_error_free(err);
    cairo_destroy(cr);
    cairo_surface_flush(s);
  }
  if (ok) {
    const int stride = cairo_image_surface_get_stride(s);
    const uint8_t* src = cairo_image_surface_get_data(s);
    Pixels.resize(size_t(W) * size_t(H) * 4);
    // CAIRO_FORMAT_ARGB32 is a native-endian 32-bit word: B, G, R, A in memory here.
    for (int y = 0; y < H; ++y) std::memcpy(Pixels.data() + size_t(y) * size_t(W) * 4, src + size_t(y) * size_t(stride), size_t(W) * 4);
  }
  cairo_surface_destroy(s);
  g_object_unref(h);
  return ok;
}
