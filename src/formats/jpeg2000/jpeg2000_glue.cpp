#include "formats/jpeg2000/jpeg2000_glue.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "formats/jpeg2000/jpeg2000.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

int CrToR[256], CbToB[256], CrToG[256], CbToG[256];

void InitJasPer() {
  // Several DICOM loads may start at once on different threads.
  static std::once_flag once;
  std::call_once(once, [] {
    // The factors are formed in single precision, as the tables have always been (a double
    // 1.772 would round CbToB[3] and CbToB[253] one step further out); the products are not.
    const float kr = 0.299f, kg = 0.587f, kb = 0.114f;
    const float crToR = 2.0f - 2.0f * kr, cbToB = 2.0f - 2.0f * kb;
    const float crToG = kr * crToR / kg, cbToG = kb * cbToB / kg;
    for (int i = 0; i < 256; ++i) {
      const double r = i - 128;
      CrToR[i] = int(std::lround(crToR * r));
      CbToB[i] = int(std::lround(cbToB * r));
      CrToG[i] = -int(std::lround(crToG * r));
      CbToG[i] = -int(std::lround(cbToG * r));
    }
  });
}

namespace {

struct TStreamContext {
  TStream* stream;
  int64_t base;
};

OPJ_SIZE_T ReadFn(void* buffer, OPJ_SIZE_T n, void* user) {
  auto* c = static_cast<TStreamContext*>(user);
  const int64_t got = c->stream->Read(buffer, int64_t(n));
  return got > 0 ? OPJ_SIZE_T(got) : OPJ_SIZE_T(-1);
}

OPJ_SIZE_T WriteFn(void* buffer, OPJ_SIZE_T n, void* user) {
  auto* c = static_cast<TStreamContext*>(user);
  const int64_t put = c->stream->Write(buffer, int64_t(n));
  return put == int64_t(n) ? n : OPJ_SIZE_T(-1);  // a short write fails the encode
}

OPJ_OFF_T SkipInFn(OPJ_OFF_T n, void* user) {
  auto* c = static_cast<TStreamContext*>(user);
  const int64_t from = c->stream->Position();
  const int64_t to = std::clamp<int64_t>(from + n, c->base, std::max(from, c->stream->Size()));
  c->stream->Seek(to, soBeginning);
  return to == from && n != 0 ? OPJ_OFF_T(-1) : OPJ_OFF_T(to - from);
}

OPJ_OFF_T SkipOutFn(OPJ_OFF_T n, void* user) {
  auto* c = static_cast<TStreamContext*>(user);
  const int64_t from = c->stream->Position(), size = c->stream->Size();
  if (from + n > size) {
    // Skipping past the end of an output reserves room: fill it.
    c->stream->Seek(size, soBeginning);
    static const uint8_t zeros[256] = {};
    for (int64_t left = from + n - size; left > 0;) {
      const int64_t k = std::min<int64_t>(left, sizeof zeros);
      if (c->stream->Write(zeros, k) != k) return -1;
      left -= k;
    }
    return n;
  }
  c->stream->Seek(from + n, soBeginning);
  return n;
}

OPJ_BOOL SeekFn(OPJ_OFF_T pos, void* user) {
  auto* c = static_cast<TStreamContext*>(user);
  if (pos < 0) return OPJ_FALSE;
  const int64_t target = c->base + pos;
  return c->stream->Seek(target, soBeginning) == target ? OPJ_TRUE : OPJ_FALSE;
}

void Quiet(const char*, void*) {}
void Loud(const char* msg, void*) { std::fputs(msg, stderr); }

bool Signature(TStream& s, const uint8_t* sig, int n) {
  const int64_t pos = s.Position();
  uint8_t b[12] = {};
  const bool ok = s.Read(b, n) == n && std::equal(sig, sig + n, b);
  s.Seek(pos, soBeginning);
  return ok;
}

}  // namespace

TOpjStream OpenJpeg2000Stream(TStream& Stream, bool Input) {
  // Reads come from our stream, which needs no large read-ahead of its own: a small buffer keeps
  // a megabyte out of the decoder's peak.
  TOpjStream s(opj_stream_create(Input ? 64 * 1024 : OPJ_J2K_STREAM_CHUNK_SIZE, Input ? OPJ_TRUE : OPJ_FALSE));
  if (!s) return s;
  auto ctx = std::make_unique<TStreamContext>(TStreamContext{&Stream, Stream.Position()});
  // The stream owns the context from here and frees it when destroyed.
  opj_stream_set_user_data(s.get(), ctx.release(),
                           [](void* p) { std::unique_ptr<TStreamContext>(static_cast<TStreamContext*>(p)); });
  if (Input) {
    opj_stream_set_read_function(s.get(), ReadFn);
    opj_stream_set_skip_function(s.get(), SkipInFn);
    opj_stream_set_user_data_length(s.get(), OPJ_UINT64(Stream.Remaining()));
  } else {
    opj_stream_set_write_function(s.get(), WriteFn);
    opj_stream_set_skip_function(s.get(), SkipOutFn);
  }
  opj_stream_set_seek_function(s.get(), SeekFn);
  return s;
}

void SetJpeg2000Handlers(opj_codec_t* Codec) {
  static const bool verbose = std::getenv("BRIMOVA_OPJ_VERBOSE") != nullptr;
  opj_msg_callback cb = verbose ? Loud : Quiet;
  opj_set_info_handler(Codec, verbose ? cb : Quiet, nullptr);
  opj_set_warning_handler(Codec, cb, nullptr);
  opj_set_error_handler(Codec, cb, nullptr);
}

void Jpeg2000EncoderParameters(const TIOParamsVals& IOParams, int W, int H, int NumComps,
                               opj_cparameters_t& Parameters) {
  opj_set_default_encoder_parameters(&Parameters);
  Parameters.tcp_numlayers = 1;
  Parameters.cp_disto_alloc = 1;
  // J2000_Rate is the wanted size as a fraction of the raw size; OpenJPEG takes the ratio.
  // A rate of 1 or more keeps everything (lossless with the reversible wavelet); 0 or less
  // means the default rate. The raw size counts at least three components: one grey component
  // gets the bytes the same picture would get as RGB, not a third of them.
  double rate = IOParams.J2000_Rate;
  if (!(rate > 0)) rate = 0.07;
  if (NumComps > 0 && NumComps < 3) rate = rate * 3.0 / NumComps;
  Parameters.tcp_rates[0] = rate >= 1 ? 0.0f : float(1.0 / rate);
  Parameters.prog_order = IOParams.J2000_ScalableBy == ioJ2000_Resolution ? OPJ_RLCP : OPJ_LRCP;
  Parameters.tcp_mct = NumComps >= 3 ? 1 : 0;
  Parameters.irreversible = 0;
  // Five decomposition levels, fewer on small images (each level halves the smaller side).
  int levels = 1;
  for (int m = std::min(W, H); m > 1 && levels < 6; m >>= 1) ++levels;
  Parameters.numresolution = levels;
}

bool IsJp2Stream(TStream& Stream) {
  static const uint8_t sig[12] = {0, 0, 0, 12, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
  return Signature(Stream, sig, 12);
}

bool IsJ2kStream(TStream& Stream) {
  static const uint8_t sig[4] = {0xFF, 0x4F, 0xFF, 0x51};
  return Signature(Stream, sig, 4);
}

namespace {

void ReadModule(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
                std::unique_ptr<TIEMask>& Mask) {
  DecodeJpeg2000Stream(Stream, Bitmap, Params, false, Progress, &Mask);
}

void ReadParamsModule(TStream& Stream, TIOParamsVals& Params, TProgressRec& Progress) {
  TIEBitmap none;
  DecodeJpeg2000Stream(Stream, none, Params, true, Progress);
}

void WriteJp2(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress) {
  EncodeJpeg2000Stream(Stream, Bitmap, Params, 0, Progress);
}

void WriteJ2k(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress) {
  EncodeJpeg2000Stream(Stream, Bitmap, Params, 1, Progress);
}

constexpr TIEFormatModule MakeModule(TIOFileType type, TIEStreamTest test, TIEFormatWriter writer) {
  TIEFormatModule m;
  m.FileType = type;
  m.IsStream = test;
  m.Read = ReadModule;
  m.ReadParams = ReadParamsModule;
  m.Write = writer;
  return m;
}

}  // namespace

const TIEFormatModule& Jp2FormatModule() {
  static constexpr TIEFormatModule m = MakeModule(ioJP2, IsJp2Stream, WriteJp2);
  return m;
}

const TIEFormatModule& J2kFormatModule() {
  static constexpr TIEFormatModule m = MakeModule(ioJ2K, IsJ2kStream, WriteJ2k);
  return m;
}
