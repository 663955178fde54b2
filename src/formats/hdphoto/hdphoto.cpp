// HD Photo reading and writing over jxrlib, with jxrlib's stream callbacks over our streams.
#include "formats/hdphoto/hdphoto.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "formats/hdphoto/hdphoto_sandbox.h"
#include "imageio/tiff/tiff_exif.h"
#include "imageio/tiff/tiff_write.h"
#include "imageio/tiff/tiffhandler.h"
#include "platform/byteorder.h"
#include "platform/failure.h"
#include "platform/plausible.h"
#include "platform/settings.h"

// Last: jxrlib's headers define short macros that would break the standard headers.
#include <JXRGlue.h>
#undef Report

// jxrlib's headers define these as macros; keep them away from the rest of the code.
#undef min
#undef max

namespace {

std::atomic<bool> gAvailable{true};

// ---- stream adapter -------------------------------------------------------------------------

struct TWmpCtx {
  TStream* s;
  int64_t base;
};

TWmpCtx* Ctx(WMPStream* me) { return static_cast<TWmpCtx*>(me->state.pvObj); }

ERR WsRead(WMPStream* me, void* pv, size_t cb) {
  try {
    int64_t got = 0;
    while (got < int64_t(cb)) {
      const int64_t n = Ctx(me)->s->Read(static_cast<uint8_t*>(pv) + got, int64_t(cb) - got);
      if (n <= 0) break;
      got += n;
    }
    return got == int64_t(cb) ? WMP_errSuccess : WMP_errFileIO;
  } catch (...) {
    return WMP_errFileIO;
  }
}
ERR WsWrite(WMPStream* me, const void* pv, size_t cb) {
  try {
    return Ctx(me)->s->Write(pv, int64_t(cb)) == int64_t(cb) ? WMP_errSuccess : WMP_errFileIO;
  } catch (...) {
    return WMP_errFileIO;
  }
}
ERR WsSetPos(WMPStream* me, size_t off) {
  try {
    Ctx(me)->s->SetPosition(Ctx(me)->base + int64_t(off));
    return WMP_errSuccess;
  } catch (...) {
    return WMP_errFileIO;
  }
}
ERR WsGetPos(WMPStream* me, size_t* off) {
  try {
    *off = size_t(Ctx(me)->s->Position() - Ctx(me)->base);
    return WMP_errSuccess;
  } catch (...) {
    return WMP_errFileIO;
  }
}
Bool WsEOS(WMPStream* me) {
  try {
    return Ctx(me)->s->Position() >= Ctx(me)->s->Size();
  } catch (...) {
    return TRUE;
  }
}
ERR WsClose(WMPStream** pme) {
  if (pme && *pme) {
    delete Ctx(*pme);
    delete *pme;
    *pme = nullptr;
  }
  return WMP_errSuccess;
}

// A jxrlib stream over s from its current position; closed by WsClose.
WMPStream* MakeWs(TStream& s) {
  auto* ws = new WMPStream{};
  ws->state.pvObj = new TWmpCtx{&s, s.Position()};
  ws->fMem = FALSE;
  ws->Close = WsClose;
  ws->EOS = WsEOS;
  ws->Read = WsRead;
  ws->Write = WsWrite;
  ws->SetPos = WsSetPos;
  ws->GetPos = WsGetPos;
  return ws;
}

struct TWsHolder {
  WMPStream* ws = nullptr;
  ~TWsHolder() { WsClose(&ws); }
};
struct TDecoderHolder {
  PKImageDecode* d = nullptr;
  ~TDecoderHolder() {
    if (d) d->Release(&d);
  }
};

bool Same(const PKPixelFormatGUID& a, const PKPixelFormatGUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---- pixel formats --------------------------------------------------------------------------

// How a file's pixel format is decoded: jxrlib's output bytes per pixel and how to read them.
enum TSrcKind { skBW, skGray8, skGray16, skBGR24, skRGB24, skBGR32, skBGRA32, skPBGRA32, skRGB48, skRGBA64, skCMYK32 };
struct TSrcFormat {
  const GUID* guid;
  TSrcKind kind;
  int bits;
  bool alpha;
};
const TSrcFormat kSrcFormats[] = {
    {&GUID_PKPixelFormatBlackWhite, skBW, 1, false},     {&GUID_PKPixelFormat8bppGray, skGray8, 8, false},
    {&GUID_PKPixelFormat16bppGray, skGray16, 16, false}, {&GUID_PKPixelFormat24bppBGR, skBGR24, 24, false},
    {&GUID_PKPixelFormat24bppRGB, skRGB24, 24, false},   {&GUID_PKPixelFormat32bppBGR, skBGR32, 32, false},
    {&GUID_PKPixelFormat32bppBGRA, skBGRA32, 32, true},  {&GUID_PKPixelFormat32bppPBGRA, skPBGRA32, 32, true},
    {&GUID_PKPixelFormat48bppRGB, skRGB48, 48, false},   {&GUID_PKPixelFormat64bppRGBA, skRGBA64, 64, true},
    {&GUID_PKPixelFormat32bppCMYK, skCMYK32, 32, false},
};
const TSrcFormat* FindSrc(const PKPixelFormatGUID& g) {
  for (const auto& f : kSrcFormats)
    if (Same(*f.guid, g)) return &f;
  return nullptr;
}

// Our pixel format for a file's format: the direct match (32-bit BGRA becomes ie24RGB plus an
// alpha channel; everything without a match ie24RGB).
TIEPixelFormat DecodeFormat(TSrcKind k) {
  switch (k) {
    case skBW: return ie1g;
    case skGray8: return ie8g;
    case skGray16: return ie16g;
    case skRGB48: return ie48RGB;
    case skCMYK32: return ieCMYK;
    default: return ie24RGB;
  }
}

// One decoded row of `kind` into our row of DecodeFormat(kind) (alpha into `a` when given).
void ConvertRow(TSrcKind kind, const uint8_t* s, int w, uint8_t* d, uint8_t* a) {
  auto hi = [](const uint8_t* p) { return uint8_t((p[0] | p[1] << 8) >> 8); };  // 16-bit LE to 8
  switch (kind) {
    case skBW: std::memcpy(d, s, size_t((w + 7) / 8)); return;
    case skGray8: std::memcpy(d, s, size_t(w)); return;
    case skGray16: std::memcpy(d, s, size_t(w) * 2); return;
    case skBGR24: std::memcpy(d, s, size_t(w) * 3); return;
    case skRGB24:
      for (int x = 0; x < w; ++x) d[3 * x] = s[3 * x + 2], d[3 * x + 1] = s[3 * x + 1], d[3 * x + 2] = s[3 * x];
      return;
    case skBGR32:
    case skBGRA32:
    case skPBGRA32:
      for (int x = 0; x < w; ++x) {
        const uint8_t* p = s + 4 * x;
        const uint8_t al = kind == skBGR32 ? 255 : p[3];
        for (int c = 0; c < 3; ++c) {
          int v = p[c];
          if (kind == skPBGRA32) v = al ? std::min(255, (v * 255 + al / 2) / al) : 0;  // un-premultiply
          d[3 * x + c] = uint8_t(v);
        }
        if (a) a[x] = al;
      }
      return;
    case skRGB48: std::memcpy(d, s, size_t(w) * 6); return;
    case skRGBA64:
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) d[3 * x + 2 - c] = hi(s + 8 * x + 2 * c);
        if (a) a[x] = hi(s + 8 * x + 6);
      }
      return;
    case skCMYK32:
      // The codec's ink values and ours are complements.
      for (int x = 0; x < 4 * w; ++x) d[x] = uint8_t(255 - s[x]);
      return;
  }
}

// Samples per pixel of a file's format.
int SamplesOf(TSrcKind k) {
  switch (k) {
    case skBW:
    case skGray8:
    case skGray16: return 1;
    case skBGRA32:
    case skPBGRA32:
    case skRGBA64:
    case skCMYK32: return 4;
    default: return 3;
  }
}

void HdpProgress(TProgressRec& p, int per) {
  if (p.fOnProgress) p.fOnProgress(p.Sender, per);
}

// Reduced-resolution decode for thumbnails: the scale (1/2^k, k <= 4) that brings the longer side
// down to 256 pixels or just above.
int ThumbnailShift(int w, int h) {
  int k = 0;
  while (k < 4 && (std::max(w, h) >> (k + 1)) >= 256) ++k;
  return k;
}

// ---- container checks ----------------------------------------------------------------------

// What the container says, read by us before the codec sees a byte.
struct TContainer {
  uint32_t width = 0, height = 0;
  uint64_t imageOffset = 0, imageBytes = 0, alphaOffset = 0, alphaBytes = 0;
  const TSrcFormat* format = nullptr;
};

// The TIFF-like container's header and first IFD: every field the codec trusts blindly (sizes,
// offsets, the orientation code, the pixel format) is checked against the n bytes present from
// the stream's position, and the image data must start with the codec's signature. Only the
// bytes checked are read; the position is left anywhere.
bool CheckContainer(TStream& s, uint64_t n, TContainer& c) {
  const int64_t start = s.Position();
  auto at = [&](uint64_t off, void* dst, uint64_t len) {
    if (off > n || len > n - off) return false;
    s.SetPosition(start + int64_t(off));
    return s.Read(dst, int64_t(len)) == int64_t(len);
  };
  uint8_t h[8];
  if (n < 16 || !at(0, h, 8) || h[0] != 'I' || h[1] != 'I' || h[2] != 0xBC || h[3] > 1) return false;
  const uint64_t ifd = LoadLE32(h + 4);
  uint8_t cnt2[2];
  if (ifd < 8 || !at(ifd, cnt2, 2)) return false;
  const unsigned count = LoadLE16(cnt2);
  if (count == 0 || ifd + 2 + uint64_t(count) * 12 + 4 > n) return false;
  std::vector<uint8_t> entries(size_t(count) * 12);
  if (!at(ifd + 2, entries.data(), entries.size())) return false;
  bool haveW = false, haveH = false, haveOff = false, haveBytes = false;
  for (unsigned i = 0; i < count; ++i) {
    const uint8_t* e = entries.data() + 12 * size_t(i);
    const unsigned tag = LoadLE16(e), type = LoadLE16(e + 2);
    const uint64_t cnt = LoadLE32(e + 4);
    static const uint8_t kSize[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    if (type == 0 || type > 12) return false;
    const uint64_t bytes = cnt * kSize[type];
    if (bytes > n) return false;
    if (bytes > 4 && uint64_t(LoadLE32(e + 8)) + bytes > n) return false;
    // Numbers of one SHORT or LONG; anything else in these tags is damage.
    auto number = [&](uint64_t& v) {
      if (cnt != 1 || (type != 3 && type != 4)) return false;
      v = type == 3 ? LoadLE16(e + 8) : LoadLE32(e + 8);
      return true;
    };
    uint64_t v = 0;
    switch (tag) {
      case 0xBC01: {  // pixel format: a 16-byte GUID we can take
        uint8_t g[16];
        if (cnt != 16 || (type != 1 && type != 7) || !at(LoadLE32(e + 8), g, 16)) return false;
        for (const auto& f : kSrcFormats)
          if (std::memcmp(f.guid, g, 16) == 0) c.format = &f;
        if (!c.format) return false;
        break;
      }
      case 0xBC02:  // orientation: one of eight
        if (!number(v) || v > 7) return false;
        break;
      case 0xBC80:
        if (!number(v) || v == 0 || v > (1u << 20)) return false;
        c.width = uint32_t(v), haveW = true;
        break;
      case 0xBC81:
        if (!number(v) || v == 0 || v > (1u << 20)) return false;
        c.height = uint32_t(v), haveH = true;
        break;
      case 0xBCC0:
        if (!number(v)) return false;
        c.imageOffset = v, haveOff = true;
        break;
      case 0xBCC1:
        if (!number(v)) return false;
        c.imageBytes = v, haveBytes = true;
        break;
      case 0xBCC2:
        if (!number(v)) return false;
        c.alphaOffset = v;
        break;
      case 0xBCC3:
        if (!number(v)) return false;
        c.alphaBytes = v;
        break;
      default: break;
    }
  }
  if (!haveW || !haveH || !haveOff || !haveBytes || !c.format) return false;
  // The codec reads past a cut-off stream without complaint: the image data must be there in
  // full (the reference encoder stores the alpha plane's end offset as its byte count, so only
  // that plane's start can be checked).
  uint8_t sig[8];
  if (c.imageBytes < 8 || c.imageOffset + c.imageBytes > n || !at(c.imageOffset, sig, 8)) return false;
  if (std::memcmp(sig, "WMPHOTO", 8) != 0) return false;
  if (c.alphaBytes && c.alphaOffset + 8 > n) return false;
  return true;
}

// The codec's best case, measured on flat images, is about 500 pixels per byte of coded data;
// eight times that still fits any real file, while a few hundred bytes can no longer claim
// billions of pixels (and that much memory).
bool Plausible(uint64_t w, uint64_t h, uint64_t codedBytes) { return IEPlausibleImage(w, h, codedBytes, 4096); }

// ---- decoding in the helper -----------------------------------------------------------------

// What the helper reports back through the shared block, ahead of the band slot.
struct THdpShared {
  uint32_t frames;
  int32_t w, h, ow, oh;
  float rx, ry;
  uint8_t guid[16];
  uint64_t padded;  // bytes per decoded row in a slot
};
constexpr size_t kSlotsAt = 256;
static_assert(sizeof(THdpShared) <= kSlotsAt);

// The decoded rows travel through one slot of the shared block, a band of rows at a time: the
// helper decodes the next band once the caller has taken the last (a copy, a small part of the
// time the band took to decode). So neither process holds the decoded image, and at the end,
// when the codec's buffers are largest, the slot holds the one band the bitmap still lacks: the
// two processes hold the image about once. A second slot would let the helper run a band ahead,
// at the cost of that band's memory. Rows are padded as the codec writes them (whole 16-row
// macroblocks, 128-byte rows).
struct TBandPlan {
  uint64_t padded = 0;
  int rows = 0;
  uint64_t slot = 0;
};
TBandPlan PlanBands(uint32_t w, uint32_t h, int bits) {
  TBandPlan p;
  p.padded = ((uint64_t(bits) * w + 7) / 8 + 127) & ~uint64_t(127);
  const uint64_t rows = std::max<uint64_t>(16, ((uint64_t(256) << 10) / p.padded) & ~uint64_t(15));
  p.rows = int(std::min<uint64_t>(rows, (uint64_t(h) + 15) & ~uint64_t(15)));
  p.slot = p.padded * uint64_t(p.rows) + 256;
  return p;
}

bool SendByte(int fd, uint8_t b) {
  ssize_t r;
  do {
    r = ::send(fd, &b, 1, MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  return r == 1;
}
bool ReceiveByte(int fd) {
  uint8_t b = 0;
  ssize_t r;
  do {
    r = ::recv(fd, &b, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r == 1;
}

// The codec's part: runs in the helper, reads Size bytes of s from its position, writes the
// frame's facts into the shared block and (for a full decode) the decoded rows into its slot,
// a band at a time, each announced over the channel.
bool DecodeInHelper(TStream& s, uint64_t Size, uint64_t CodedBytes, int Index, bool Thumbnail, bool Preview,
                    const TBandPlan& Plan, TSandboxIo& Io) {
  THdpShared& Sh = *static_cast<THdpShared*>(Io.Shared);
  TWsHolder ws{MakeWs(s)};
  TDecoderHolder dec;
  if (PKImageDecode_Create_WMP(&dec.d) != WMP_errSuccess || !dec.d) return false;
  if (dec.d->Initialize(dec.d, ws.ws) != WMP_errSuccess) return false;
  dec.d->fStreamOwner = FALSE;
  // An HD Photo file holds one frame.
  U32 frames = 0;
  if (dec.d->GetFrameCount(dec.d, &frames) != WMP_errSuccess || Index < 0 || U32(Index) >= std::max<U32>(frames, 1))
    return false;
  PKPixelFormatGUID guid{};
  I32 w = 0, h = 0;
  Float rx = 0, ry = 0;
  if (dec.d->GetPixelFormat(dec.d, &guid) != WMP_errSuccess || dec.d->GetSize(dec.d, &w, &h) != WMP_errSuccess ||
      dec.d->GetResolution(dec.d, &rx, &ry) != WMP_errSuccess)
    return false;
  if (w <= 0 || h <= 0 || w > (1 << 20) || h > (1 << 20)) return false;
  const auto& m = dec.d->WMP.wmiDEMisc;
  if (m.uImageByteCount == 0 || uint64_t(m.uImageOffset) + m.uImageByteCount > Size) return false;
  if (m.uAlphaByteCount && uint64_t(m.uAlphaOffset) >= Size) return false;
  // The code stream's own size may differ from the container's: check it again.
  if (!Plausible(uint64_t(w), uint64_t(h), CodedBytes)) return false;
  const TSrcFormat* src = FindSrc(guid);
  if (!src) return false;
  int ow = w, oh = h;
  const int shift = Thumbnail ? ThumbnailShift(w, h) : 0;
  if (shift) ow = (w + (1 << shift) - 1) >> shift, oh = (h + (1 << shift) - 1) >> shift;
  Sh.frames = frames;
  Sh.w = w, Sh.h = h, Sh.ow = ow, Sh.oh = oh;
  Sh.rx = float(rx), Sh.ry = float(ry);
  std::memcpy(Sh.guid, &guid, 16);
  Sh.padded = ((uint64_t(src->bits) * uint64_t(w) + 7) / 8 + 127) & ~uint64_t(127);
  if (Preview) return true;
  // The slot was sized by the container's width and format: the code stream must agree.
  if (Sh.padded != Plan.padded || oh > h) return false;
  dec.d->WMP.wmiSCP.uAlphaMode = src->alpha ? 2 : 0;
  dec.d->WMP.wmiI.cROILeftX = 0;
  dec.d->WMP.wmiI.cROITopY = 0;
  dec.d->WMP.wmiI.cROIWidth = size_t(w);
  dec.d->WMP.wmiI.cROIHeight = size_t(h);
  dec.d->WMP.wmiI.cThumbnailWidth = size_t(ow);
  dec.d->WMP.wmiI.cThumbnailHeight = size_t(oh);
  auto* slot = static_cast<uint8_t*>(Io.Shared) + kSlotsAt;
  // The codec carries on from the rows it decoded last. The helper ends right after a failure:
  // the codec's state goes with it.
  for (int y = 0, k = 0; y < oh; y += Plan.rows, ++k) {
    if (k > 0 && !ReceiveByte(Io.Channel)) return false;  // the caller is done with the slot
    PKRect rect = {0, y, ow, std::min(Plan.rows, oh - y)};
    if (dec.d->Copy(dec.d, &rect, slot, U32(Plan.padded)) != WMP_errSuccess) return false;
    if (!SendByte(Io.Channel, 0)) return false;
  }
  return true;
}

// What the helper needs to find and decode the frame: it gets a copy of these, then the file's
// name (pathBytes of it), through the sandbox.
struct THdpArgs {
  int64_t start;     // where the container starts in the file (0 in the input descriptor)
  uint64_t size;     // bytes from there on
  uint64_t coded;
  TBandPlan plan;
  int32_t index;
  uint8_t thumbnail, preview, fromFile;
  uint32_t pathBytes;
};

// The helper's work: the file through a handle of its own (a shared one would move the caller's
// position), or the bytes the caller put in the input descriptor, mapped.
bool HelperWork(TSandboxIo& Io, const uint8_t* Args, size_t ArgsSize, int InputFd) {
  THdpArgs a;
  if (ArgsSize < sizeof a) return false;
  std::memcpy(&a, Args, sizeof a);
  if (ArgsSize != sizeof a + a.pathBytes) return false;
  if (a.fromFile) {
    const std::string path(reinterpret_cast<const char*>(Args + sizeof a), a.pathBytes);
    TIEWideFileStream own(std::filesystem::path(path), fmOpenRead | fmShareDenyWrite);
    own.SetPosition(a.start);
    // The codec reads its header a few bytes at a time, then its coded data in packets of 4 KiB
    // taken from several places of the file in turn: a buffer of one packet takes the small reads
    // and lets the packets through (a larger one would be filled anew at each change of place).
    TIEBufferedReadStream buffered(own, 4096);
    return DecodeInHelper(buffered, a.size, a.coded, a.index, a.thumbnail, a.preview, a.plan, Io);
  }
  if (InputFd < 0 || a.size == 0) return false;
  void* m = ::mmap(nullptr, size_t(a.size), PROT_READ, MAP_PRIVATE, InputFd, 0);
  if (m == MAP_FAILED) return false;
  TIEMemStream mem(m, int64_t(a.size));
  return DecodeInHelper(mem, a.size, a.coded, a.index, a.thumbnail, a.preview, a.plan, Io);
}

// Failures of the helper become the load's reason (the caller decides whether to print it).
void ReportHelperFailure(const std::string& why) {
  IEReportFailure(TIEFailure::Damaged, "the HD Photo decoder " + why);
}

struct TFdHolder {
  int fd = -1;
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~TFdHolder() { Close(); }
};

// Copies n bytes of s from its position into a memory file.
bool CopyToFd(TStream& s, int64_t n, int fd) {
  if (::ftruncate(fd, off_t(n)) != 0) return false;
  std::vector<uint8_t> buf(size_t(std::min<int64_t>(n, 1 << 20)));
  for (int64_t done = 0; done < n;) {
    const int64_t k = std::min<int64_t>(n - done, int64_t(buf.size()));
    if (s.Read(buf.data(), k) != k) return false;
    for (int64_t w = 0; w < k;) {
      const ssize_t r = ::pwrite(fd, buf.data() + w, size_t(k - w), off_t(done + w));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      w += r;
    }
    done += k;
  }
  return true;
}

bool DecodeFrame(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, bool Preview) {
  const int64_t start = Stream.Position();
  const int64_t avail = Stream.Size() - start;
  if (avail < 16 || uint64_t(avail) > (uint64_t(1) << 32)) return false;
  // Header and IFD first: most damage is refused here, without a helper.
  TContainer c;
  if (!CheckContainer(Stream, uint64_t(avail), c)) return false;
  Stream.SetPosition(start);
  const uint64_t coded = c.imageBytes + (c.alphaBytes ? std::min<uint64_t>(c.alphaBytes, uint64_t(avail)) : 0);
  if (!Plausible(c.width, c.height, coded)) return false;

  // The helper reads a file itself, so that its coded data are not held in memory on their way;
  // other streams are copied into a memory file that the helper maps.
  auto* file = dynamic_cast<TIEWideFileStream*>(&Stream);
  THdpArgs args{};
  std::string path;
  TFdHolder input;
  if (file) {
    path = file->FileName().string();
    args.fromFile = 1;
    args.start = start;
  } else {
    input.fd = ::memfd_create("brimova-hdphoto-input", MFD_CLOEXEC);
    if (input.fd < 0 || !CopyToFd(Stream, avail, input.fd)) return false;
    Stream.SetPosition(start);
  }

  // The codec crashes and asserts on some damaged streams: it runs in a helper process, which
  // hands back the rows through shared memory.
  const uint64_t pixels = uint64_t(c.width) * c.height;
  // A second of processor time plus one per two million pixels is many times what a sound
  // decode takes; a stream that sends the codec round in circles is stopped at that.
  const unsigned seconds = unsigned(std::min<uint64_t>(600, 1 + pixels / 2000000));
  const uint64_t memory = pixels * 8 + uint64_t(avail) * 2 + (uint64_t(512) << 20);
  const int index = Params.ImageIndex();
  const bool thumb = Params.GetThumbnail();
  const TBandPlan plan = PlanBands(c.width, c.height, c.format->bits);
  if (!Preview && plan.slot > TIEBitmap::AllocationLimit()) return false;
  const size_t shared = kSlotsAt + (Preview ? 0 : size_t(plan.slot));
  args.size = uint64_t(avail);
  args.coded = coded;
  args.plan = plan;
  args.index = index;
  args.thumbnail = thumb;
  args.preview = Preview;
  args.pathBytes = uint32_t(path.size());
  std::vector<uint8_t> argBytes(sizeof args + path.size());
  std::memcpy(argBytes.data(), &args, sizeof args);
  std::memcpy(argBytes.data() + sizeof args, path.data(), path.size());

  // The caller's side: each band into the bitmap as soon as it is announced.
  TIEBitmap out;
  const TSrcFormat* src = nullptr;
  int done = 0;
  auto consume = [&](TSandboxIo& h) {
    const auto& sh = *static_cast<const THdpShared*>(h.Shared);
    const auto* slot = static_cast<const uint8_t*>(h.Shared) + kSlotsAt;
    bool keepAlpha = false;
    for (int k = 0; ReceiveByte(h.Channel); ++k) {
      if (k == 0) {
        // The helper wrote the frame's facts before its first band.
        PKPixelFormatGUID guid{};
        std::memcpy(&guid, sh.guid, 16);
        src = FindSrc(guid);
        if (!src || sh.ow <= 0 || sh.oh <= 0 || sh.ow > sh.w || sh.oh > sh.h || sh.padded != plan.padded) return false;
        if (!out.TryAllocateUninitialized(sh.ow, sh.oh, DecodeFormat(src->kind))) return false;
        keepAlpha = src->alpha && out.PixelFormat() == ie24RGB;
      }
      const int n = std::min(plan.rows, sh.oh - done);
      if (n <= 0) return false;
      for (int i = 0; i < n; ++i)
        ConvertRow(src->kind, slot + plan.padded * size_t(i), sh.ow, out.ScanLine(done + i),
                   keepAlpha ? out.AlphaChannel().ScanLine(done + i) : nullptr);
      done += n;
      SendByte(h.Channel, 0);  // the slot is free again
    }
    return true;
  };
  TSandboxIo io;
  const TSandboxResult run =
      RunInSandbox(HelperWork, argBytes.data(), argBytes.size(), input.fd, shared, seconds, memory, io, consume);
  struct TIoFree {
    TSandboxIo& io;
    size_t size;
    ~TIoFree() { FreeSandboxIo(io, size); }
  } freeIo{io, shared};
  input.Close();
  if (!run.Ok) {
    if (!run.Message.empty()) ReportHelperFailure(run.Message);
    return false;
  }
  const THdpShared sh = *static_cast<const THdpShared*>(io.Shared);
  PKPixelFormatGUID guid{};
  std::memcpy(&guid, sh.guid, 16);
  src = FindSrc(guid);
  if (!src || sh.ow <= 0 || sh.oh <= 0 || sh.ow > sh.w || sh.oh > sh.h) return false;
  if (!Preview && done != sh.oh) return false;

  const bool native = Params.IsNativePixelFormat;
  // Decoded in the file's own format; outside native mode everything but black-and-white then
  // goes to 24-bit through the bitmap's own conversion (as every other reader does).
  const TIEPixelFormat decodePf = DecodeFormat(src->kind);
  const TIEPixelFormat pf = native || decodePf == ie1g ? decodePf : ie24RGB;

  // Parameters, from the frame and from the file's TIFF structure.
  Stream.SetPosition(start);
  LoadTiffStreamParams(Stream, Params);
  Params.OriginalWidth = sh.w;
  Params.OriginalHeight = sh.h;
  Params.SetDpiX(sh.rx >= 1 && sh.rx < 1e6 ? int32_t(sh.rx) : IEGlobalSettings().DefaultDPIX);
  Params.SetDpiY(sh.ry >= 1 && sh.ry < 1e6 ? int32_t(sh.ry) : IEGlobalSettings().DefaultDPIY);
  // The file's own samples, whatever the bitmap was widened to (as the other readers report
  // them): a grey file stays one sample, so that it is written as grey again.
  Params.SamplesPerPixel = SamplesOf(src->kind);
  Params.BitsPerSample = src->bits / Params.SamplesPerPixel;
  if (src->kind == skBGR32) Params.BitsPerSample = 8;  // the fourth byte is padding
  Params.Width = sh.ow;
  Params.Height = sh.oh;
  if (Preview) return true;
  if (pf != decodePf) out.ConvertToPixelFormat(pf);
  Bitmap = std::move(out);
  return true;
}

// ---- writing --------------------------------------------------------------------------------

// Passes everything to the target and remembers a write the target took short (or refused by
// throwing). The codec writes its last blocks when it is released, where no result comes back,
// and the EXIF injection rewrites the file after that: only a flag over every write can tell
// whether all of the file reached the target.
class TCheckedWriteStream : public TStream {
public:
  explicit TCheckedWriteStream(TStream& target) : t_(target) {}
  bool WriteFailed() const { return failed_; }
  int64_t Read(void* buffer, int64_t count) override { return t_.Read(buffer, count); }
  int64_t Write(const void* buffer, int64_t count) override {
    int64_t n = 0;
    try {
      n = t_.Write(buffer, count);
    } catch (...) {
      failed_ = true;
      throw;
    }
    if (count > 0 && n != count) failed_ = true;
    return n;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override { return t_.Seek(offset, origin); }
  int64_t Size() override { return t_.Size(); }
  void SetSize(int64_t newSize) override {
    try {
      t_.SetSize(newSize);
    } catch (...) {
      failed_ = true;
      throw;
    }
  }

private:
  TStream& t_;
  bool failed_ = false;
};

// Grey images that the default (24-bit) load turned into RGB, when the record says the source
// had one sample: written as grey again, in a third of the room. Pixels that are no longer all
// grey (an edited image) stay colour.
bool ShouldWriteGrey(const TIEBitmap& b, const TIOParamsVals& p) {
  return b.PixelFormat() == ie24RGB && p.SamplesPerPixel == 1 && p.BitsPerSample >= 8 && b.IsGrayScale();
}

// The writer's pixel format for ours.
const GUID* WriteGuid(const TIEBitmap& b) {
  switch (b.PixelFormat()) {
    case ie1g: return &GUID_PKPixelFormatBlackWhite;
    case ie8g: return &GUID_PKPixelFormat8bppGray;
    case ie16g: return &GUID_PKPixelFormat16bppGray;
    case ie24RGB: return b.HasAlphaChannel() ? &GUID_PKPixelFormat32bppBGRA : &GUID_PKPixelFormat24bppBGR;
    case ieCMYK: return &GUID_PKPixelFormat32bppCMYK;
    case ie48RGB: return &GUID_PKPixelFormat48bppRGB;
    default: return nullptr;
  }
}

// Codec settings for a quality in 0..1 (1 or Lossless: lossless). Below 1 the quantiser follows
// a curve measured against the reference encoder's own quality setting on photographs (similar
// size and error at the same quality); at half quality and below the stronger overlap filter and
// 4:2:0 chroma take over, as the reference encoder does.
void SetQuality(CWMIStrCodecParam& p, double q, bool lossless, bool colour) {
  if (lossless || q >= 1) {
    p.uiDefaultQPIndex = 1;
    p.uiDefaultQPIndexAlpha = 1;
    p.olOverlap = OL_ONE;
    return;
  }
  q = std::clamp(q, 0.0, 1.0);
  static const struct {
    double q, qp;
  } kCurve[] = {{0, 72}, {0.1, 62}, {0.3, 52}, {0.5, 48}, {0.7, 35}, {0.8, 30}, {0.9, 18}, {0.95, 10}, {1, 2}};
  double qp = kCurve[0].qp;
  for (size_t i = 1; i < std::size(kCurve); ++i)
    if (q <= kCurve[i].q) {
      const auto& lo = kCurve[i - 1];
      const auto& hi = kCurve[i];
      qp = lo.qp + (hi.qp - lo.qp) * (q - lo.q) / (hi.q - lo.q);
      break;
    }
  p.uiDefaultQPIndex = U8(std::clamp(int(std::lround(qp)), 2, 255));
  p.uiDefaultQPIndexAlpha = 1;  // alpha stays exact
  p.olOverlap = q >= 0.5 ? OL_ONE : OL_TWO;
  if (colour && q < 0.5) p.cfColorFormat = YUV_420;
}

// Tags of the container's directory besides its own image tags (0xBC00 on): the descriptive
// ones, and the EXIF, GPS and other metadata blocks.
bool ContainerTag(int tag) {
  static constexpr uint16_t kTags[] = {0x010D, 0x010E, 0x010F, 0x0110, 0x011D, 0x0129, 0x0131, 0x0132, 0x013B,
                                       0x013C, 0x02BC, 0x4746, 0x4749, 0x8298, 0x83BB, 0x8649, 0x8769, 0x8773,
                                       0x8825, 0x9C9B, 0xA005};
  return (tag >= 0xBC00 && tag <= 0xBCFF) || std::find(std::begin(kTags), std::end(kTags), tag) != std::end(kTags);
}

// The parameters' EXIF set into the file just written at the stream's position: the EXIF and GPS
// directories and the descriptive tags the container defines. The other tags of an EXIF block's
// first directory (orientation, resolution and its unit, ...) are TIFF image tags the container
// does not know (it has its own resolution), and decoders warn about each of them; only a turned
// or mirrored orientation is worth that.
// True when the file was rewritten: the stream then ends, and stands, at its new end.
bool InjectHdpExif(TStream& s, TIOParamsVals& Params) {
  return InjectExifIntoTiff(&s, &s, {}, Params, 0, {}, [](TIETIFFHandler& target, int page) {
    for (int i = target.GetTagsCount(page) - 1; i >= 0; --i) {
      const int tag = target.GetTagCode(page, i);
      // An orientation other than the plain one is kept: without it the picture would be shown
      // turned. Decoders that do not know the tag say so and go on.
      if (tag == 0x0112 && target.GetInteger(page, i) > 1) continue;
      if (!ContainerTag(tag)) target.DeleteTag(page, i);
    }
    // The container's text ends in a zero byte (the reference decoder stops on text without
    // one), which an EXIF block copied as found may lack.
    std::vector<std::pair<uint16_t, std::string>> texts;
    for (int i = 0; i < target.GetTagsCount(page); ++i) {
      if (target.GetTagType(page, i) != 2 || target.GetTagLength(page, i) < 1) continue;
      const int64_t n = target.GetTagLengthInBytes(page, i);
      if (target.GetValueRAW(page, i, 0)[n - 1] != 0)
        texts.emplace_back(uint16_t(target.GetTagCode(page, i)), target.GetString(page, i));
    }
    for (const auto& [tag, text] : texts) target.SetValue(page, tag, 2, text);
  });
}

bool EncodeFrame(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params) {
  const GUID* guid = WriteGuid(Bitmap);
  if (!guid || Bitmap.IsEmpty()) return false;
  const int w = Bitmap.Width(), h = Bitmap.Height();
  const bool alpha = Bitmap.PixelFormat() == ie24RGB && Bitmap.HasAlphaChannel();
  const bool colour = Bitmap.PixelFormat() == ie24RGB || Bitmap.PixelFormat() == ie48RGB;

  // The pixels as the codec takes them.
  const size_t stride = (size_t(IEBitsPerPixel(Bitmap.PixelFormat()) + (alpha ? 8 : 0)) * size_t(w) + 7) / 8;
  std::vector<uint8_t> px(stride * size_t(h));
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = Bitmap.ScanLine(y);
    uint8_t* d = px.data() + stride * size_t(y);
    if (alpha) {
      const uint8_t* a = Bitmap.AlphaChannel().ScanLine(y);
      for (int x = 0; x < w; ++x) std::memcpy(d + 4 * x, s + 3 * x, 3), d[4 * x + 3] = a[x];
    } else if (Bitmap.PixelFormat() == ieCMYK) {
      for (size_t x = 0; x < stride; ++x) d[x] = uint8_t(255 - s[x]);  // the codec's inks are complements
    } else {
      std::memcpy(d, s, stride);
    }
  }

  CWMIStrCodecParam scp{};
  scp.bVerbose = FALSE;
  scp.cfColorFormat = YUV_444;
  if (Bitmap.PixelFormat() == ie1g || Bitmap.PixelFormat() == ie8g || Bitmap.PixelFormat() == ie16g)
    scp.cfColorFormat = Y_ONLY;
  if (Bitmap.PixelFormat() == ieCMYK) scp.cfColorFormat = CMYK;
  scp.bdBitDepth = BD_LONG;
  scp.bfBitstreamFormat = FREQUENCY;
  scp.bProgressiveMode = TRUE;
  scp.olOverlap = OL_ONE;
  scp.cNumOfSliceMinus1H = scp.cNumOfSliceMinus1V = 0;
  scp.sbSubband = SB_ALL;
  scp.uAlphaMode = alpha ? 2 : 0;
  // A quantiser has nothing to trade on 1-bit pixels (it only flips them): those stay exact.
  SetQuality(scp, Params.HDP_ImageQuality, Params.HDP_Lossless || Bitmap.PixelFormat() == ie1g, colour);

  TWsHolder ws{MakeWs(Stream)};
  PKImageEncode* enc = nullptr;
  if (PKImageEncode_Create_WMP(&enc) != WMP_errSuccess || !enc) return false;
  const bool init = enc->Initialize(enc, ws.ws, &scp, sizeof scp) == WMP_errSuccess;
  // From here the encoder holds the stream and closes it on release (after its last writes).
  if (init) ws.ws = nullptr;
  bool ok = init && enc->SetPixelFormat(enc, *guid) == WMP_errSuccess && enc->SetSize(enc, w, h) == WMP_errSuccess &&
            enc->SetResolution(enc, Float(std::max(1, Params.DpiX())), Float(std::max(1, Params.DpiY()))) ==
                WMP_errSuccess &&
            enc->WritePixels(enc, U32(h), px.data(), U32(stride)) == WMP_errSuccess;
  enc->Release(&enc);
  return ok;
}

}  // namespace

bool IsHdPhotoAvailable() {
  // The library is linked, so the codec is there. A decoder or encoder that cannot be made
  // fails its own load or save; making a trial one here would cost every process's start-up
  // the codec's allocations (the registry asks at start-up).
  return gAvailable.load();
}
void SetHdPhotoAvailableForTests(bool Available) { gAvailable.store(Available); }

void DecodeHdPhotoStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, bool Preview,
                         TProgressRec& Progress) {
  HdpProgress(Progress, 0);
  const int64_t start = Stream.Position();
  bool ok = false;
  if (IsHdPhotoAvailable()) {
    try {
      ok = DecodeFrame(Stream, Bitmap, Params, Preview);
    } catch (...) {
      ok = false;
    }
  }
  try {
    Stream.SetPosition(start);
  } catch (...) {
  }
  if (!ok) Progress.Aborting = true;
  HdpProgress(Progress, 0);
}

void EncodeHdPhotoStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress) {
  if (!IsHdPhotoAvailable()) {
    Progress.Aborting = true;
    return;
  }
  HdpProgress(Progress, 0);
  TCheckedWriteStream out(Stream);
  const int64_t start = out.Position();
  TIEBitmap converted;
  TIEBitmap* src = &Bitmap;
  if (!WriteGuid(Bitmap)) {
    // Palette, float, Lab and 32-bit images have no codec format: store them as RGB.
    converted.Assign(Bitmap);
    converted.ConvertToPixelFormat(ie24RGB);
    src = &converted;
  }
  if (ShouldWriteGrey(*src, Params)) {
    TIEBitmap grey;
    grey.Assign(*src);
    grey.RemoveAlphaChannel();
    grey.ConvertToPixelFormat(ie8g);
    // Grey with alpha has no codec format here: such images stay RGB with their alpha.
    if (!src->HasAlphaChannel() || src->IsAlphaFull()) {
      converted = std::move(grey);
      src = &converted;
    }
  }
  bool ok = false;
  try {
    ok = EncodeFrame(out, *src, Params);
    if (ok) {
      const int64_t end = out.Position();
      out.SetPosition(start);
      if (!InjectHdpExif(out, Params)) out.SetPosition(end);
    }
  } catch (...) {
    ok = false;
  }
  if (!ok || out.WriteFailed()) {
    Progress.Aborting = true;
    return;
  }
  HdpProgress(Progress, 0);
}

int GetHdPhotoFrameCount(const std::filesystem::path& FileName) {
  if (!IsHdPhotoAvailable()) return 0;
  try {
    TIEWideFileStream fs(FileName, fmOpenRead | fmShareDenyWrite);
    TIOParamsVals params;
    bool aborting = false;
    TProgressRec progress(aborting);
    TIEBitmap none;
    DecodeHdPhotoStream(fs, none, params, true, progress);
    return aborting ? 0 : 1;
  } catch (...) {
    return 0;
  }
}

bool StartHdPhotoSandboxZygote() {
  // A small image with alpha, so that the alpha plane's decoder is set up as well.
  TSandboxWarmUp warm;
  try {
    TIEBitmap img(16, 16, ie24RGB);
    for (int y = 0; y < 16; ++y) {
      uint8_t* row = img.ScanLine(y);
      for (int x = 0; x < 48; ++x) row[x] = uint8_t(x * 5 + y * 11);
      uint8_t* a = img.AlphaChannel().ScanLine(y);
      for (int x = 0; x < 16; ++x) a[x] = uint8_t(x < 8 ? 255 : 16 * y);
    }
    TMemoryStream coded;
    TIOParamsVals params;
    params.HDP_ImageQuality = 0.9;
    bool aborting = false;
    TProgressRec progress(aborting);
    EncodeHdPhotoStream(coded, img, params, progress);
    coded.SetPosition(0);
    TContainer c;
    if (!aborting && CheckContainer(coded, uint64_t(coded.Size()), c)) {
      THdpArgs args{};
      args.size = uint64_t(coded.Size());
      args.coded = c.imageBytes + c.alphaBytes;
      args.plan = PlanBands(c.width, c.height, c.format->bits);
      warm.Work = HelperWork;
      warm.Args.resize(sizeof args);
      std::memcpy(warm.Args.data(), &args, sizeof args);
      warm.Input = coded.Bytes();
      warm.SharedSize = kSlotsAt + size_t(args.plan.slot);
    }
  } catch (...) {
    warm = {};
  }
  return StartSandboxZygote(warm);
}

void ReadHdPhoto(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
                 std::unique_ptr<TIEMask>& Mask) {
  DecodeHdPhotoStream(Stream, Bitmap, Params, false, Progress);
  if (!Progress.Aborting && Bitmap.HasAlphaChannel()) {
    // Transparency travels as a mask; a fully opaque one is dropped.
    auto m = std::make_unique<TIEMask>();
    Bitmap.CopyToTIEMask(*m);
    Bitmap.RemoveAlphaChannel();
    if (!m->IsFull()) Mask = std::move(m);
  }
}

void ReadHdPhotoParams(TStream& Stream, TIOParamsVals& Params, TProgressRec& Progress) {
  TIEBitmap none;
  DecodeHdPhotoStream(Stream, none, Params, true, Progress);
}

void WriteHdPhoto(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress) {
  EncodeHdPhotoStream(Stream, Bitmap, Params, Progress);
}

const TIEFormatModule& HdpFormatModule() {
  static const TIEFormatModule m = [] {
    TIEFormatModule r;
    r.FileType = ioHDP;
    r.Available = IsHdPhotoAvailable;
    r.IsStream = IsHdPhotoStream;
    r.FrameCount = GetHdPhotoFrameCount;
    r.Read = ReadHdPhoto;
    r.ReadParams = ReadHdPhotoParams;
    r.Write = WriteHdPhoto;
    return r;
  }();
  return m;
}
