// The metafile back end: libwmf, libemf2svg and librsvg (with cairo and GLib) behind a small table.
#include "backends/metafile_backend.h"

#include <cairo.h>
#include <emf2svg.h>
#include <librsvg/rsvg.h>
#include <libwmf/api.h>
#include <libwmf/svg.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned kScreenPpi = 96;

// Appends a zero that the reported length does not include, and uses malloc so that FreeText can
// release the copy.
char* CopyText(const char* data, size_t len) {
  char* p = static_cast<char*>(std::malloc(len + 1));
  if (!p) return nullptr;
  std::memcpy(p, data, len);
  p[len] = 0;
  return p;
}

int WmfToSvg(uint8_t* data, size_t size, char** svg, size_t* length, unsigned* displayW, unsigned* displayH) {
  *svg = nullptr;
  *length = 0;
  *displayW = *displayH = 0;
  wmfAPI_Options opts{};
  opts.function = wmf_svg_function;
  const unsigned long flags = WMF_OPT_FUNCTION | WMF_OPT_IGNORE_NONFATAL | WMF_OPT_NO_ERROR | WMF_OPT_NO_DEBUG;
  wmfAPI* api = nullptr;
  // A failed create can still leave an API object behind, which has to be destroyed.
  if (wmf_api_create(&api, flags, &opts) != wmf_E_None) {
    if (api) wmf_api_destroy(api);
    return 0;
  }
  int ok = 0;
  wmfD_Rect bbox{};
  // The scan finds the bounding box, which both the SVG device settings and the playback need, so
  // it comes before them.
  if (wmf_mem_open(api, data, long(size)) == wmf_E_None && wmf_scan(api, 0, &bbox) == wmf_E_None) {
    wmf_svg_t* dd = WMF_SVG_GetData(api);
    dd->out = wmf_stream_create(api, nullptr);
    dd->Description = const_cast<char*>("metafile");
    dd->bbox = bbox;
    // Embeds bitmaps in the SVG text, so the result stands alone without image files beside it.
    dd->flags |= WMF_SVG_INLINE_IMAGES;
    unsigned int dw = 0, dh = 0;
    wmf_display_size(api, &dw, &dh, kScreenPpi, kScreenPpi);
    dd->width = dw;
    dd->height = dh;
    *displayW = dw;
    *displayH = dh;
    const bool played = wmf_play(api, 0, &bbox) == wmf_E_None;
    char* buf = nullptr;
    unsigned long len = 0;
    // Destroying the stream is what hands over the collected text, so it happens even when
    // playback failed.
    if (dd->out) wmf_stream_destroy(api, dd->out, &buf, &len);
    // The stream's buffer comes from the API's allocator and goes with it: copied out first.
    if (played && buf && len > 0 && (*svg = CopyText(buf, len)) != nullptr) {
      *length = len;
      ok = 1;
    }
    wmf_mem_close(api);
  }
  wmf_api_destroy(api);
  return ok;
}

// On success the converter's own buffer goes to the caller without a copy, to be released with
// FreeText; on failure any partial text is freed here.
int EmfToSvg(uint8_t* data, size_t size, int w, int h, char** svg, size_t* length) {
  *svg = nullptr;
  *length = 0;
  generatorOptions o{};
  // No namespace prefix: the converter allocates the prefix text for every call and never frees
  // it; without one it writes plain default-namespace SVG, which renders the same.
  o.nameSpace = nullptr;
  o.verbose = false;
  o.emfplus = true;
  o.svgDelimiter = true;
  o.imgWidth = w;
  o.imgHeight = h;
  char* out = nullptr;
  size_t outLen = 0;
  const int r = emf2svg(reinterpret_cast<char*>(data), size, &out, &outLen, &o);
  if (out && outLen > 0 && r != 0) {
    *svg = out;
    *length = outLen;
    return 1;
  }
  std::free(out);
  return 0;
}

void FreeText(char* text) { std::free(text); }

// Draws the SVG into W x H pixels of 4 bytes, with rows tightly packed, so the caller's buffer
// must hold W * H * 4 bytes. It is written only on success.
int RenderSvg(const char* svg, size_t length, double fallbackW, double fallbackH, int W, int H, uint8_t* pixels) {
  GError* err = nullptr;
  RsvgHandle* h = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg), length, &err);
  if (!h) {
    if (err) g_error_free(err);
    return 0;
  }
  gdouble iw = 0, ih = 0;
  // An SVG without a usable pixel size takes the fallback, which must be positive because W and H
  // are divided by it.
  if (!rsvg_handle_get_intrinsic_size_in_pixels(h, &iw, &ih) || iw <= 0 || ih <= 0) iw = fallbackW, ih = fallbackH;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, W, H);
  bool ok = cairo_surface_status(s) == CAIRO_STATUS_SUCCESS;
  if (ok) {
    cairo_t* cr = cairo_create(s);
    // The axes scale separately, so the picture fills the target without keeping its proportions:
    // 200 x 100 onto 400 x 400 uses factors 2 and 4.
    cairo_scale(cr, W / iw, H / ih);
    RsvgRectangle vp{0, 0, iw, ih};
    ok = rsvg_handle_render_document(h, cr, &vp, &err);
    if (err) g_error_free(err);
    cairo_destroy(cr);
    // Pending drawing must reach the memory before the pixels are read directly.
    cairo_surface_flush(s);
  }
  if (ok) {
    // Cairo may pad its rows, so they are copied one at a time. The colour values stay
    // premultiplied by alpha, as cairo stores them.
    const int stride = cairo_image_surface_get_stride(s);
    const uint8_t* src = cairo_image_surface_get_data(s);
    // CAIRO_FORMAT_ARGB32 is a native-endian 32-bit word: B, G, R, A in memory here.
    for (int y = 0; y < H; ++y)
      std::memcpy(pixels + size_t(y) * size_t(W) * 4, src + size_t(y) * size_t(stride), size_t(W) * 4);
  }
  cairo_surface_destroy(s);
  g_object_unref(h);
  return ok ? 1 : 0;
}

const TIEMetafileBackend kTable = {BRIMOVA_METAFILE_BACKEND_VERSION, WmfToSvg, EmfToSvg, FreeText, RenderSvg};

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* BrimovaBackend_metafile() { return &kTable; }
