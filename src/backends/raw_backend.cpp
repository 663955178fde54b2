// The camera raw back end: LibRaw (with its OpenMP runtime) behind a small table.
#include "backends/raw_backend.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// LibRaw reads through this adapter over the caller's callbacks.
class TSourceStream : public LibRaw_abstract_datastream {
public:
  explicit TSourceStream(const TIERawSource& s) : s_(s) {}
  int valid() override { return 1; }
  int read(void* ptr, size_t size, size_t nmemb) override {
    if (size == 0 || nmemb == 0) return 0;
    const int64_t want = int64_t(std::min<uint64_t>(uint64_t(size) * nmemb, uint64_t(INT32_MAX)));
    int64_t got = 0;
    // A buffered stream may hand out less than asked while more is there.
    while (got < want) {
      const int64_t n = s_.Read(s_.User, static_cast<uint8_t*>(ptr) + got, want - got);
      if (n <= 0) break;
      got += n;
    }
    // Partial items count, as LibRaw's own memory stream counts them.
    return int((got + int64_t(size) - 1) / int64_t(size));
  }
  int seek(INT64 o, int whence) override {
    int64_t p = 0;
    switch (whence) {
      case SEEK_SET: p = o; break;
      case SEEK_CUR: p = tell() + o; break;
      case SEEK_END: p = s_.Size + o; break;
      default: return -1;
    }
    return s_.Seek(s_.User, std::clamp<int64_t>(p, 0, s_.Size)) == 0 ? 0 : -1;
  }
  INT64 tell() override { return s_.Tell(s_.User); }
  INT64 size() override { return s_.Size; }
  int get_char() override {
    uint8_t c;
    return read(&c, 1, 1) == 1 ? c : -1;
  }
  char* gets(char* str, int sz) override {
    if (sz < 1) return nullptr;
    int n = 0;
    while (n < sz - 1) {
      const int c = get_char();
      if (c < 0) break;
      str[n++] = char(c);
      if (c == '\n') break;
    }
    str[n] = 0;
    return n ? str : nullptr;
  }
  int scanf_one(const char* fmt, void* val) override {
    // One whitespace-separated token, parsed with the caller's format.
    int c;
    while ((c = get_char()) >= 0 && std::isspace(c)) {
    }
    if (c < 0) return -1;
    char tok[64];
    int n = 0;
    while (c >= 0 && !std::isspace(c) && c != 0 && n < 63) {
      tok[n++] = char(c);
      c = get_char();
    }
    tok[n] = 0;
    return std::sscanf(tok, fmt, val);
  }
  int eof() override { return tell() >= s_.Size; }
  void* make_jas_stream() override { return nullptr; }

private:
  TIERawSource s_;
};

}  // namespace

// LibRaw with one more step: freeing the sensor data once the image has been built from them.
class TLibRaw : public LibRaw {
public:
  using LibRaw::LibRaw;
  // Processing copies the sensor data into the image first and reads only the image after that:
  // the sensor data go at the first step after the copy (the hook before black subtraction),
  // so that they never sit beside the buffers the later steps add (LibRaw's histogram,
  // interpolation tables). Our processing is all LibRaw's: nothing needs them after the copy.
  void FreeRawDataOnceCopied() {
    callbacks.pre_subtractblack_cb = [](void* self) { static_cast<TLibRaw*>(self)->FreeRawData(); };
  }
  void FreeRawData() {
    libraw_rawdata_t& rd = imgdata.rawdata;
    if (!rd.raw_alloc || rd.raw_alloc == static_cast<void*>(imgdata.image)) return;
    free(rd.raw_alloc);
    rd.raw_alloc = nullptr;
    rd.raw_image = nullptr;
    rd.color3_image = nullptr;
    rd.color4_image = nullptr;
  }
};

struct TIERawDecoder {
  std::unique_ptr<TSourceStream> stream;  // declared first: LibRaw must go before the stream it reads
  TLibRaw raw{LIBRAW_OPTIONS_NONE};
  int (*cancel)(void*) = nullptr;
  void* cancelUser = nullptr;
};

namespace {

// LibRaw reports damaged or missing image data here (and would print it); the count it keeps
// decides.
void DataError(void*, const char*, const int) {}

int Progress(void* data, enum LibRaw_progress, int, int) {
  auto* d = static_cast<TIERawDecoder*>(data);
  return d->cancel && d->cancel(d->cancelUser) ? 1 : 0;
}

TIERawDecoder* Create() {
  try {
    auto d = std::make_unique<TIERawDecoder>();
    d->raw.set_progress_handler(Progress, d.get());
    d->raw.set_dataerror_handler(DataError, d.get());
    d->raw.FreeRawDataOnceCopied();
    return d.release();
  } catch (...) {
    return nullptr;
  }
}

void Destroy(TIERawDecoder* d) { delete d; }

void SetCancel(TIERawDecoder* d, int (*cancel)(void*), void* user) {
  d->cancel = cancel;
  d->cancelUser = user;
}

int Identify(TIERawDecoder* d, TIERawSource* source, TIERawInfo* info) {
  try {
    d->raw.recycle();
    d->stream = std::make_unique<TSourceStream>(*source);
    auto& img = d->raw.imgdata;
    if (d->raw.open_datastream(d->stream.get()) != LIBRAW_SUCCESS || img.sizes.width <= 0 || img.sizes.height <= 0)
      return 0;
    *info = TIERawInfo{};
    std::memcpy(info->Make, img.idata.make, sizeof info->Make);
    std::memcpy(info->Model, img.idata.model, sizeof info->Model);
    std::memcpy(info->Model2, img.color.model2, sizeof info->Model2);
    info->Width = img.sizes.width;
    info->Height = img.sizes.height;
    info->PixelAspect = img.sizes.pixel_aspect;
    info->Filters = img.idata.filters;
    std::copy_n(img.color.pre_mul, 4, info->PreMul);
    std::copy_n(img.color.cam_mul, 4, info->CamMul);
    return 1;
  } catch (...) {
    return 0;
  }
}

int Unpack(TIERawDecoder* d, const TIERawOptions* o) {
  try {
    libraw_output_params_t& p = d->raw.imgdata.params;
    p.half_size = o->HalfSize;
    p.four_color_rgb = o->FourColorRgb;
    p.user_qual = o->UserQual;
    p.use_auto_wb = o->UseAutoWb;
    p.use_camera_wb = o->UseCameraWb;
    p.use_fuji_rotate = 0;  // the SuperCCD turn is the caller's, and so is the aspect stretch
    p.output_bps = 16;
    // A decoder is used for many files: what one file asked for must not carry to the next.
    if (o->HasUserMul)
      std::copy_n(o->UserMul, 4, p.user_mul);
    else
      std::fill_n(p.user_mul, 4, 0.f);
    // Image data that starts past the end of the file, or that the decoder found cut short or
    // damaged, is not an image: LibRaw would hand back zeros or noise at full size.
    // A stream far smaller than the sensor is no whole raw file either: lossless coding spends
    // at least a bit on every sample, so a byte for 64 of them is a generous floor (lossy DNG,
    // whose flat blocks cost less, is left to the decoder).
    const auto& u = d->raw.get_internal_data_pointer()->unpacker_data;
    const INT64 offset = u.data_offset;
    const INT64 streamSize = d->stream ? d->stream->size() : 0;
    if (offset > 0 && offset >= streamSize) return 0;
    const INT64 samples = INT64(d->raw.imgdata.sizes.raw_width) * INT64(d->raw.imgdata.sizes.raw_height);
    if (u.tiff_compress != 34892 && streamSize < samples / 64) return 0;
    if (d->raw.unpack() != LIBRAW_SUCCESS) return 0;
    return d->raw.error_count() == 0 ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int Process(TIERawDecoder* d, uint16_t (**image)[4], int* width, int* height) {
  try {
    if (d->raw.dcraw_process() != LIBRAW_SUCCESS || !d->raw.imgdata.image) return 0;
    // Freed during processing already (see FreeRawDataOnceCopied); whatever is left must not
    // add to the peak while the caller builds its bitmap.
    d->raw.FreeRawData();
    *image = d->raw.imgdata.image;
    *width = d->raw.imgdata.sizes.iwidth;
    *height = d->raw.imgdata.sizes.iheight;
    return 1;
  } catch (...) {
    return 0;
  }
}

int IsFujiRotated(TIERawDecoder* d) { return d->raw.is_fuji_rotated() ? 1 : 0; }

// Ready for the next file: LibRaw's buffers freed, and no callback or stream of the last caller
// kept.
void Recycle(TIERawDecoder* d) {
  d->raw.recycle();
  d->stream.reset();
  d->cancel = nullptr;
  d->cancelUser = nullptr;
}

const TIERawBackend kTable = {BRIMOVA_RAW_BACKEND_VERSION, Create, Destroy, SetCancel, Identify, Unpack,
                              Process, IsFujiRotated, Recycle};

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* BrimovaBackend_raw() { return &kTable; }
