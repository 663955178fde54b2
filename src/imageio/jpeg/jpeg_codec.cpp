// JPEG decoding and encoding over libjpeg (v62 API).
//
// libjpeg reports fatal errors through error_exit, which must not return. Every library call
// runs inside Guarded(): its setjmp is the landing point, and only libjpeg's C frames and
// lambdas holding plain data lie between it and the longjmp, so no destructor is skipped.
// All state belongs to the call, so separate calls can run on separate threads.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <jerror.h>
#include <jpeglib.h>
}

#include "imageio/metadata/annotations.h"
#include "imageio/metadata/dictionary.h"
#include "imageio/tiff/tiff_exif.h"
#include "imageio/metadata/icc.h"
#include "imageio/jpeg/jpeg.h"
#include "imageio/metadata/markers.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "platform/plausible.h"
#include "platform/bitmap.h"
#include "platform/byteorder.h"
#include "platform/memory.h"
#include "platform/settings.h"
#include "platform/streams.h"

namespace {

constexpr size_t kIOBufferSize = 65536;
constexpr int kLastStandardMessage = 123;  // codes past it read "Corrupted"
constexpr int kIccHeadLength = 14;         // "ICC_PROFILE\0", sequence, count
constexpr int64_t kIccChunk = 32000;

// ---- error manager ---------------------------------------------------------------------

struct ErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf landing;
  bool* aborting = nullptr;  // the caller's flag, or null when detached
  int warnings = 0;
  int lastWarning = 0;
  char message[JMSG_LENGTH_MAX] = {};
};

// The message of a code with every printf placeholder shown as "?".
void MessageText(j_common_ptr c, int code, char* out, size_t outLen) {
  const char* text = nullptr;
  if (code >= 0 && code <= kLastStandardMessage && code <= c->err->last_jpeg_message)
    text = c->err->jpeg_message_table[code];
  if (!text) text = "Corrupted";
  size_t o = 0;
  for (const char* p = text; *p && o + 1 < outLen; ++p) {
    if (*p == '%' && p[1] == '%') {
      out[o++] = '%';
      ++p;
    } else if (*p == '%') {
      out[o++] = '?';
      ++p;
      while (*p && !std::strchr("dioxXucsfgeEp", *p)) ++p;
      if (!*p) break;
    } else {
      out[o++] = *p;
    }
  }
  out[o] = 0;
}

void ErrorExit(j_common_ptr c) {
  auto* e = reinterpret_cast<ErrorMgr*>(c->err);
  if (e->aborting) *e->aborting = true;
  MessageText(c, c->err->msg_code, e->message, sizeof e->message);
  std::longjmp(e->landing, 1);
}

void EmitMessage(j_common_ptr c, int level) {
  if (level != -1) return;
  auto* e = reinterpret_cast<ErrorMgr*>(c->err);
  ++e->warnings;
  e->lastWarning = c->err->msg_code;
}

void OutputMessage(j_common_ptr) {}

void ResetErrorMgr(j_common_ptr c) {
  auto* e = reinterpret_cast<ErrorMgr*>(c->err);
  e->warnings = 0;
  e->lastWarning = 0;
  c->err->msg_code = 0;
}

void InitErrorMgr(ErrorMgr& e, bool* aborting) {
  jpeg_std_error(&e.pub);
  e.pub.error_exit = ErrorExit;
  e.pub.emit_message = EmitMessage;
  e.pub.output_message = OutputMessage;
  e.pub.reset_error_mgr = ResetErrorMgr;
  e.aborting = aborting;
}

// Runs f; false when libjpeg raised an error inside it (the abort flag is then set).
template <class F>
bool Guarded(ErrorMgr& e, F&& f) {
  if (setjmp(e.landing)) return false;
  f();
  return true;
}

// A damaged progressive file can hold endless tiny scans; real files have a few dozen.
constexpr int kMaxScans = 1000;

void MonitorScans(j_common_ptr c) {
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (c->is_decompressor && d->input_scan_number > kMaxScans) {
    c->err->msg_code = JMSG_LASTMSGCODE;  // reads "Corrupted"
    c->err->error_exit(c);
  }
}

// An I/O buffer whose bytes are not cleared when it is made: the stream fills it, and a short
// file then touches only the memory pages its bytes take.
class RawBuffer {
public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  uint8_t* data() { return data_.get(); }
  uint8_t& operator[](size_t i) { return data_[i]; }
  void resize(size_t n) {
    data_ = std::make_unique_for_overwrite<uint8_t[]>(n);
    size_ = n;
  }

private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

// ---- source manager ----------------------------------------------------------------------

struct SourceMgr {
  jpeg_source_mgr pub;
  TStream* stream = nullptr;
  RawBuffer buffer;
  bool startOfFile = true;
  bool fakeEoi = false;  // the buffer holds the EOI supplied at the end of the data
  bool* aborting = nullptr;
  std::mutex* lock = nullptr;  // held around the stream's use while another reader shares it
  int64_t at = -1;  // a second reader's own position in the stream (-1: the stream's position)
};

void InitSource(j_decompress_ptr d) {
  auto* s = reinterpret_cast<SourceMgr*>(d->src);
  s->startOfFile = true;
}

boolean FillInputBuffer(j_decompress_ptr d) {
  auto* s = reinterpret_cast<SourceMgr*>(d->src);
  int64_t n = 0;
  {
    std::unique_lock<std::mutex> held;
    if (s->lock) held = std::unique_lock<std::mutex>(*s->lock);
    int64_t keep = -1;
    try {
      if (s->at >= 0) {
        // A second reader reads at its own position and puts the stream's back.
        keep = s->stream->Position();
        s->stream->SetPosition(s->at);
      }
      n = s->stream->Read(s->buffer.data(), int64_t(s->buffer.size()));
    } catch (...) {
      n = 0;
    }
    try {
      if (keep >= 0) s->stream->SetPosition(keep);
    } catch (...) {
    }
    if (s->at >= 0 && n > 0) s->at += n;
  }
  if (n <= 0) {
    if (s->startOfFile && s->aborting) *s->aborting = true;  // nothing at all to read
    if (!s->startOfFile) WARNMS(d, JWRN_JPEG_EOF);
    // An EOI lets libjpeg end a truncated stream cleanly; it fills the missing rows itself.
    s->buffer[0] = 0xFF;
    s->buffer[1] = JPEG_EOI;
    n = 2;
    s->fakeEoi = true;
  } else {
    s->fakeEoi = false;
  }
  s->pub.next_input_byte = s->buffer.data();
  s->pub.bytes_in_buffer = size_t(n);
  s->startOfFile = false;
  return TRUE;
}

void SkipInputData(j_decompress_ptr d, long count) {
  if (count <= 0) return;
  auto* s = reinterpret_cast<SourceMgr*>(d->src);
  size_t n = size_t(count);
  if (n <= s->pub.bytes_in_buffer) {
    s->pub.next_input_byte += n;
    s->pub.bytes_in_buffer -= n;
    return;
  }
  if (s->fakeEoi) return;  // past the end already: keep the EOI for libjpeg to find
  n -= s->pub.bytes_in_buffer;
  s->pub.bytes_in_buffer = 0;
  if (s->at >= 0) {
    s->at += int64_t(n);
  } else {
    try {
      std::unique_lock<std::mutex> held;
      if (s->lock) held = std::unique_lock<std::mutex>(*s->lock);
      s->stream->Seek(int64_t(n), soCurrent);
    } catch (...) {
    }
  }
  FillInputBuffer(d);
}

void TermSource(j_decompress_ptr) {}

void AttachSource(j_decompress_ptr d, SourceMgr& s, TStream& stream) {
  s.stream = &stream;
  if (s.buffer.empty()) s.buffer.resize(kIOBufferSize);
  s.pub.init_source = InitSource;
  s.pub.fill_input_buffer = FillInputBuffer;
  s.pub.skip_input_data = SkipInputData;
  s.pub.resync_to_restart = jpeg_resync_to_restart;
  s.pub.term_source = TermSource;
  s.pub.bytes_in_buffer = 0;
  s.pub.next_input_byte = nullptr;
  s.fakeEoi = false;
  s.startOfFile = true;
  s.lock = nullptr;
  s.at = -1;
  d->src = &s.pub;
}

// ---- destination manager -----------------------------------------------------------------

struct DestMgr {
  jpeg_destination_mgr pub;
  TStream* stream = nullptr;
  RawBuffer buffer;
  bool* aborting = nullptr;
};

void WriteOut(DestMgr* m, size_t n) {
  if (n == 0 || *m->aborting) return;
  bool ok = false;
  try {
    ok = m->stream->Write(m->buffer.data(), int64_t(n)) == int64_t(n);
  } catch (...) {
    ok = false;
  }
  if (!ok) *m->aborting = true;
}

void InitDestination(j_compress_ptr c) {
  auto* m = reinterpret_cast<DestMgr*>(c->dest);
  m->pub.next_output_byte = m->buffer.data();
  m->pub.free_in_buffer = m->buffer.size();
}

boolean EmptyOutputBuffer(j_compress_ptr c) {
  auto* m = reinterpret_cast<DestMgr*>(c->dest);
  WriteOut(m, m->buffer.size());
  m->pub.next_output_byte = m->buffer.data();
  m->pub.free_in_buffer = m->buffer.size();
  return TRUE;
}

void TermDestination(j_compress_ptr c) {
  auto* m = reinterpret_cast<DestMgr*>(c->dest);
  WriteOut(m, m->buffer.size() - m->pub.free_in_buffer);
  m->pub.next_output_byte = m->buffer.data();
  m->pub.free_in_buffer = m->buffer.size();
}

// ---- library objects owned by one call ---------------------------------------------------

struct Decoder {
  jpeg_decompress_struct d{};
  ErrorMgr err;
  SourceMgr src;
  jpeg_progress_mgr progress{};
  bool created = false;
  ~Decoder() {
    if (created) jpeg_destroy_decompress(&d);
  }
};

struct Encoder {
  jpeg_compress_struct c{};
  ErrorMgr err;
  DestMgr dest;
  bool created = false;
  ~Encoder() {
    if (created) jpeg_destroy_compress(&c);
  }
};

TIEConvertColorFunction ColorConverter() {
  TIEConvertColorFunction f = IEGlobalSettings().ConvertColorFunction;
  return f ? f : DefaultConvertColor;
}

// ---- the lower rows on a second thread ---------------------------------------------------
//
// A large single-scan picture is decoded by two decoders at once: the caller's from the top, and
// a second one on its own thread from a row a little below the middle, which it reaches by
// skipping (libjpeg still reads the entropy-coded data of the rows it skips, some two fifths of
// the work of decoding them; the rows it gives after them are the ones a decode from the top
// gives). The second decoder reads the same stream at its own position. It takes the lower rows
// only when it gets to them before the caller's decoder does, and gives up when it does not run
// beside it (on a machine with no core to spare its skipping would only add to the work). Its
// rows count only when it met no warning and no error; otherwise the caller's decoder goes on
// through them as a single decoder would, so that damaged files read and report exactly as they
// do without it.

// The skipping decoder judges whether it runs beside the caller's after this long.
constexpr int64_t kSkipJudgedAfterNs = 2000000;
// Bitmaps from this size are worth the second thread (a 3 MP photo; below it the thread's start
// and the skipped rows cost about what it saves).
constexpr size_t kSplitBytes = size_t(8) << 20;
// The share of the rows the caller's decoder takes: the other one also reads the data of the
// rows it skips, so the caller takes the larger part.
constexpr int kSplitPercent = 64;

std::atomic<TIEJpegSecondDecoder> gSecondDecoder{TIEJpegSecondDecoder::WhenSpare};

// Whether the machine has a processor to spare right now: fewer threads ready to run than
// processors (the kernel's count in /proc/loadavg, this one among them). A second decoder on a
// machine without one would only share a processor with the first and add its skipping to the
// work (measured beside a build using every processor: 6 MP decodes took 8 to 12% longer). A
// process held to fewer processors than the machine has counts only those.
bool SpareProcessor() {
  int cpus = int(std::thread::hardware_concurrency());
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) cpus = std::min(cpus, CPU_COUNT(&allowed));
  if (cpus < 2) return false;
  FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return true;
  double a = 0, b = 0, c = 0;
  int running = 0, total = 0;
  const bool read = std::fscanf(f, "%lf %lf %lf %d/%d", &a, &b, &c, &running, &total) == 5;
  std::fclose(f);
  return !read || running < cpus;
}

// Decodes rows [from, height) of the datastream on its own thread, into the rows the caller
// hands it once its bitmap exists.
class TLowerRows {
public:
  // The datastream starts at `soi` of `stream`, which the caller's reader uses under `lock`
  // meanwhile; `like`: the caller's started decompressor, whose output settings this one takes;
  // `spreadGrey`: its grey rows are spread to B,G,R in place, as the caller's are.
  TLowerRows(TStream& stream, std::mutex& lock, int64_t soi, const jpeg_decompress_struct& like, int from,
             bool spreadGrey)
      : outSpace_(like.out_color_space), dct_(like.dct_method), width_(like.output_width),
        height_(like.output_height), from_(from), spreadGrey_(spreadGrey) {
    thread_ = std::thread([this, &stream, &lock, soi] { Run(stream, lock, soi); });
  }
  ~TLowerRows() {
    Stop();
    if (thread_.joinable()) thread_.join();
  }
  TLowerRows(const TLowerRows&) = delete;
  TLowerRows& operator=(const TLowerRows&) = delete;

  // Where the rows go: row y at base + y * rowlen, reported to `ahead` as its second writer
  // (when there is one). Null: nowhere (the thread gives up).
  void SetRows(uint8_t* base, size_t rowlen, TIEBringInAhead* ahead) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      base_ = base;
      rowlen_ = rowlen;
      ahead_ = ahead;
      ready_ = true;
    }
    cv_.notify_one();
  }
  void Stop() {
    stop_.store(true, std::memory_order_relaxed);
    SetRows(nullptr, 0, nullptr);
  }
  // Waits (5 ms at most) until this decoder has set itself up (its buffers, its first read of
  // the stream), so that the caller's mapping of the bitmap and the page helper's calls do not
  // hold it up.
  void WaitSetUp() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(5), [this] { return set_; });
  }
  // The caller's decoder has reached the first of the lower rows. True when they are now the
  // caller's (this decoder had not got there, or gave up); false when this decoder has them.
  bool TakeAll() {
    int open = kOpen;
    return owner_.compare_exchange_strong(open, kUpper) || open == kUpper;
  }
  // Waits for the thread. True when it gave all its rows without a warning or an error; then
  // `end` is where the datastream ends in the stream (right after its EOI).
  bool Finish(int64_t& end) {
    if (thread_.joinable()) thread_.join();
    end = end_;
    return good_;
  }

private:
  // Skips to the first row of this decoder's part, a few iMCU rows at a time. False when the
  // caller's decoder has taken every row, the data warned, or this thread is not running beside
  // the caller's (its processor time falls behind the time that passes: the machine has no core
  // to spare, and the skipped rows would only add to the caller's work).
  bool SkipToRows(Decoder& dec) {
    jpeg_decompress_struct* d = &dec.d;
    const JDIMENSION step = JDIMENSION(d->max_v_samp_factor * DCTSIZE * 8);
    const int64_t wall0 = ClockNs(CLOCK_MONOTONIC), cpu0 = ClockNs(CLOCK_THREAD_CPUTIME_ID);
    while (d->output_scanline < JDIMENSION(from_)) {
      if (owner_.load() != kOpen || dec.err.warnings != 0) return false;
      const int64_t wall = ClockNs(CLOCK_MONOTONIC) - wall0;
      if (wall >= kSkipJudgedAfterNs && (ClockNs(CLOCK_THREAD_CPUTIME_ID) - cpu0) * 4 < wall * 3 &&
          gSecondDecoder.load() == TIEJpegSecondDecoder::WhenSpare)
        return false;
      const JDIMENSION n = std::min(step, JDIMENSION(from_) - d->output_scanline);
      bool ok = Guarded(dec.err, [&] {
        if (jpeg_skip_scanlines(d, n) != n) dec.err.warnings++;
      });
      if (!ok) return false;
    }
    return dec.err.warnings == 0;
  }

  static int64_t ClockNs(clockid_t c) {
    timespec t{};
    ::clock_gettime(c, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
  }

  void Run(TStream& stream, std::mutex& lock, int64_t soi) noexcept {
    Decoder dec;
    jpeg_decompress_struct* d = &dec.d;
    InitErrorMgr(dec.err, nullptr);
    d->err = &dec.err.pub;
    bool good = Guarded(dec.err, [&] {
      jpeg_create_decompress(d);
      dec.created = true;
      d->mem->max_memory_to_use = long(std::min<uint64_t>(TIEBitmap::AllocationLimit(), uint64_t(LONG_MAX)));
      AttachSource(d, dec.src, stream);
      dec.src.lock = &lock;
      dec.src.at = soi;
      jpeg_read_header(d, TRUE);
      d->out_color_space = outSpace_;
      d->dct_method = dct_;
      jpeg_start_decompress(d);
    });
    {
      std::lock_guard<std::mutex> held(mutex_);
      set_ = true;
    }
    cv_.notify_all();
    good = good && d->output_width == width_ && d->output_height == height_ && !jpeg_has_multiple_scans(d) &&
           SkipToRows(dec);
    // The lower rows are this decoder's only when it got to them first, cleanly.
    int open = kOpen;
    if (!good || !owner_.compare_exchange_strong(open, kLower)) {
      owner_.store(kUpper);
      return;
    }
    uint8_t* base = nullptr;
    size_t rowlen = 0;
    TIEBringInAhead* ahead = nullptr;
    {
      std::unique_lock<std::mutex> held(mutex_);
      cv_.wait(held, [this] { return ready_; });
      base = base_;
      rowlen = rowlen_;
      ahead = ahead_;
    }
    good = good && base && dec.err.warnings == 0 && Guarded(dec.err, [&] {
      while (d->output_scanline < height_ && !stop_.load(std::memory_order_relaxed)) {
        JSAMPROW row = base + size_t(d->output_scanline) * rowlen;
        if (jpeg_read_scanlines(d, &row, 1) != 1) break;
        if (spreadGrey_) CopyTripled(row, row, width_);
        if (ahead) ahead->Written(1, size_t(d->output_scanline) * rowlen);
      }
      if (d->output_scanline < height_) dec.err.warnings++;  // stopped, or no more rows
      else jpeg_finish_decompress(d);
    });
    good_ = good && dec.err.warnings == 0 && !dec.src.fakeEoi;
    end_ = dec.src.at - int64_t(dec.src.pub.bytes_in_buffer);
  }

  J_COLOR_SPACE outSpace_;
  J_DCT_METHOD dct_;
  JDIMENSION width_, height_;
  int from_;
  bool spreadGrey_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;    // set up (or failed to)
  bool ready_ = false;  // the rows were handed over
  uint8_t* base_ = nullptr;
  size_t rowlen_ = 0;
  TIEBringInAhead* ahead_ = nullptr;
  std::atomic<bool> stop_{false};
  // Who decodes the lower rows: still open, this decoder, or the caller's.
  static constexpr int kOpen = 0, kLower = 1, kUpper = 2;
  std::atomic<int> owner_{kOpen};
  bool good_ = false;
  int64_t end_ = -1;
  std::thread thread_;
};

// ---- byte-wise segment walking (ICC gathering and measuring) -------------------------------

class ByteReader {
public:
  explicit ByteReader(TStream& s) : s_(s) { buf_.resize(kIOBufferSize); }
  bool Get(uint8_t& b) {
    if (pos_ == len_ && !Refill()) return false;
    b = buf_[pos_++];
    ++consumed_;
    return true;
  }
  // Reads n bytes; false when the data end first.
  bool Read(uint8_t* out, size_t n) {
    while (n > 0) {
      if (pos_ == len_ && !Refill()) return false;
      size_t k = std::min(n, len_ - pos_);
      std::memcpy(out, buf_.data() + pos_, k);
      pos_ += k;
      consumed_ += int64_t(k);
      out += k;
      n -= k;
    }
    return true;
  }
  bool Skip(size_t n) {
    while (n > 0) {
      if (pos_ == len_ && !Refill()) return false;
      size_t k = std::min(n, len_ - pos_);
      pos_ += k;
      consumed_ += int64_t(k);
      n -= k;
    }
    return true;
  }
  bool ReadBE16(int& v) {
    uint8_t b[2];
    if (!Read(b, 2)) return false;
    v = b[0] << 8 | b[1];
    return true;
  }
  int64_t Consumed() const { return consumed_; }

private:
  bool Refill() {
    int64_t n = 0;
    try {
      n = s_.Read(buf_.data(), int64_t(buf_.size()));
    } catch (...) {
      n = 0;
    }
    if (n <= 0) return false;
    pos_ = 0;
    len_ = size_t(n);
    return true;
  }
  TStream& s_;
  RawBuffer buf_;
  size_t pos_ = 0, len_ = 0;
  int64_t consumed_ = 0;
};

// Reads the code of the marker whose FF was just read, skipping fill bytes (FF FF ...).
bool NextMarkerCode(ByteReader& r, uint8_t& code) {
  do {
    if (!r.Get(code)) return false;
  } while (code == 0xFF);
  return true;
}

// Skips a segment by its self-counting length; false on a damaged length or at the end.
bool SkipSegment(ByteReader& r) {
  int len = 0;
  if (!r.ReadBE16(len) || len < 2) return false;
  return r.Skip(size_t(len - 2));
}

// Every failure ends in the caller's abort flag.
void SetAbort(TProgressRec& p) { p.Aborting = true; }

class ProgressCounter {
public:
  ProgressCounter(TProgressRec& p, int total) : p_(p), total_(total > 0 ? total : 1) {}
  void Step() {
    ++counter_;
    if (!p_.fOnProgress) return;
    // Integer arithmetic: the last row reports exactly 100.
    p_.ReportChanged(int(int64_t(counter_) * 100 / total_), last_);
  }

private:
  TProgressRec& p_;
  int total_;
  int counter_ = 0;
  int last_ = -1;
};

bool IsXmpApp1(const uint8_t* data, int64_t len) {
  return len >= int64_t(XMP_APP1_SIGNATURE_LEN) && std::memcmp(data, XMP_APP1_SIGNATURE, XMP_APP1_SIGNATURE_LEN) == 0;
}

// The resolution-information resource (8BIM 0x03ED) of a Photoshop APP13 block, in dots per
// inch. False when the block holds none.
bool PhotoshopResolution(const uint8_t* data, int64_t len, double& x, double& y) {
  static const uint8_t kSig[6] = {'8', 'B', 'I', 'M', 0x03, 0xED};
  for (int64_t i = 0; i + 6 <= len; ++i) {
    if (std::memcmp(data + i, kSig, 6) != 0) continue;
    int64_t p = i + 6;
    if (p + 1 > len) return false;
    int64_t name = data[p];  // a Pascal string padded to an even size
    p += (name + 2) & ~int64_t(1);
    if (p + 4 > len) return false;
    const int64_t size = LoadBE32(data + p);
    p += 4;
    if (size < 16 || p + 16 > len) return false;
    const double cm = 2.54;
    x = LoadBE32(data + p) / 65536.0 * (LoadBE16(data + p + 4) == 2 ? cm : 1.0);
    y = LoadBE32(data + p + 8) / 65536.0 * (LoadBE16(data + p + 12) == 2 ? cm : 1.0);
    return x > 0 && y > 0 && x < 2e9 && y < 2e9;
  }
  return false;
}

void ReadMetadataMarkers(TIOParamsVals& Params, int jfifX, int jfifY, bool& armOrientation) {
  TIEMarkerList& list = Params.JPEG_MarkerList();
  bool iptc = false, exif = false, xmp = false, annot = false;
  for (int i = 0; i < list.Count(); ++i) {
    uint8_t type = list.MarkerType(i);
    const uint8_t* data = list.MarkerData(i);
    int64_t len = list.MarkerLength(i);
    if (!data || len <= 0) continue;
    if (type == JPEG_APP0 + 13 && !iptc) {
      iptc = Params.IPTC_Info().LoadFromStandardBuffer(data, len);
      if (iptc) Params.IPTC_Info().UserChanged = false;
    } else if (type == JPEG_APP0 + 1) {
      if (!exif && LoadExifFromBuffer(data, len, Params)) {
        exif = true;
        if (jfifX == 1 && jfifY == 1) {
          double f = Params.EXIF_ResolutionUnit == 3 ? 2.54 : 1.0;
          double x = Params.EXIF_XResolution() * f, y = Params.EXIF_YResolution() * f;
          Params.SetDpiX(std::isfinite(x) && x > 0 && x < 2e9 ? int32_t(x) : 0);
          Params.SetDpiY(std::isfinite(y) && y > 0 && y < 2e9 ? int32_t(y) : 0);
        } else {
          Params.SetDpiX(jfifX);
          Params.SetDpiY(jfifY);
        }
        if (Params.JPEG_EnableAdjustOrientation) armOrientation = true;
      } else if (!xmp && IsXmpApp1(data, len)) {
        xmp = LoadXmpFromApp1(data, size_t(len), Params);
      } else if (!annot && TIEImageAnnot::BufferContainsImageAnnot(data, len)) {
        Params.ImageAnnot().LoadFromBuffer(data, len);
        annot = true;
      }
    }
  }
  // Neither JFIF nor EXIF gave a resolution (EXIF's absent one reads as the default): a
  // Photoshop resource may still hold the one the image was made for.
  const TIEImageGlobalSettings& gs = IEGlobalSettings();
  const bool unset = Params.DpiX() <= 1 || (exif && Params.DpiX() == gs.DefaultDPIX && Params.DpiY() == gs.DefaultDPIY);
  if (jfifX == 1 && jfifY == 1 && unset) {
    for (int i = 0; i < list.Count(); ++i) {
      double x = 0, y = 0;
      if (list.MarkerType(i) == JPEG_APP0 + 13 && list.MarkerData(i) &&
          PhotoshopResolution(list.MarkerData(i), list.MarkerLength(i), x, y)) {
        Params.SetDpiX(int32_t(x + 0.5));
        Params.SetDpiY(int32_t(y + 0.5));
        break;
      }
    }
  }
}


}  // namespace

// ---- content test, measuring ---------------------------------------------------------------

int64_t FindJpegSoi(TStream& Stream, bool Search) {
  int64_t start = Stream.Position();
  uint8_t buf[152] = {};
  int64_t want = Search ? 152 : 3;
  int64_t n = 0;
  try {
    n = Stream.Read(buf, want);
  } catch (...) {
    n = 0;
  }
  Stream.SetPosition(start);
  int64_t last = Search ? std::min<int64_t>(150, n - 2) : std::min<int64_t>(1, n - 2);
  for (int64_t i = 0; i < last; ++i)
    if (buf[i] == 0xFF && buf[i + 1] == 0xD8 && buf[i + 2] == 0xFF) return Search ? start + i : 0;
  return -1;
}

bool IsJpegStream(TStream& Stream) { return FindJpegSoi(Stream, true) >= 0; }

int64_t MeasureJpegStream(TStream& Stream) {
  int64_t start = Stream.Position();
  ByteReader r(Stream);
  uint8_t b = 0;
  while (r.Get(b)) {
    if (b != 0xFF) continue;
    uint8_t code = 0;
    if (!NextMarkerCode(r, code)) break;
    if (code == JPEG_EOI) break;
    if ((code >= 0xC0 && code <= 0xCF) || code >= 0xDA) {
      if (!SkipSegment(r)) break;  // a damaged length ends the data here
    }
  }
  int64_t n = r.Consumed();
  Stream.SetPosition(start);
  return n;
}

// ---- ICC profile chunks ---------------------------------------------------------------------

void LoadJpegIccProfile(TStream& Stream, TIOParamsVals& Params) {
  int64_t start = Stream.Position();
  ByteReader r(Stream);
  std::map<int, std::vector<uint8_t>> chunks;
  int count = 0;
  uint8_t b = 0;
  while (r.Get(b)) {
    if (b != 0xFF) continue;
    uint8_t code = 0;
    if (!NextMarkerCode(r, code)) break;
    if (code <= 0xBF || (code >= 0xD0 && code <= 0xD8)) continue;
    if (code == 0xE2) {
      int len = 0;
      if (!r.ReadBE16(len) || len < 2) break;
      std::vector<uint8_t> seg(size_t(len - 2));
      if (!r.Read(seg.data(), seg.size())) break;
      if (seg.size() >= size_t(kIccHeadLength) && std::memcmp(seg.data(), "ICC_PROFILE", 12) == 0) {
        int seq = seg[12], cnt = seg[13];
        if (count == 0) count = cnt;
        // A sequence number outside 1..count belongs to no profile.
        if (seq >= 1 && seq <= count && !chunks.count(seq))
          chunks[seq].assign(seg.begin() + kIccHeadLength, seg.end());
        if (count > 0 && int(chunks.size()) >= count) break;
      }
    } else if (code == 0xC4 || code == 0xC8 || code == 0xCC || (code >= 0xDA && code <= 0xFE)) {
      if (!SkipSegment(r)) break;
    } else {
      break;  // a frame header or EOI: the profile comes before them
    }
  }
  Stream.SetPosition(start);
  if (chunks.empty()) return;
  std::vector<uint8_t> profile;
  for (auto& [seq, data] : chunks) profile.insert(profile.end(), data.begin(), data.end());
  Params.InputICCProfile().LoadFromBuffer(profile.data(), int64_t(profile.size()));
}

bool AddIccProfileMarkers(TIOParamsVals& Params) {
  if (!Params.HasInputICCProfile()) return false;
  TIEICC& icc = Params.InputICCProfile();
  int64_t len = icc.RawLength();
  const uint8_t* raw = icc.Raw();
  int64_t chunks = (len + kIccChunk - 1) / kIccChunk;
  if (len <= 0 || !raw || chunks > 255) return false;  // the chunk count is one byte
  TIEMarkerList& list = Params.JPEG_MarkerList();
  list.DeleteMarkerInstances(0xE2);
  std::vector<uint8_t> seg;
  for (int64_t i = 0; i < chunks; ++i) {
    int64_t off = i * kIccChunk;
    int64_t n = std::min(kIccChunk, len - off);
    seg.assign(reinterpret_cast<const uint8_t*>("ICC_PROFILE"), reinterpret_cast<const uint8_t*>("ICC_PROFILE") + 12);
    seg.push_back(uint8_t(i + 1));
    seg.push_back(uint8_t(chunks));
    seg.insert(seg.end(), raw + off, raw + off + n);
    list.AddMarker(0xE2, seg.data(), int64_t(seg.size()));
  }
  return true;
}

// ---- reader -------------------------------------------------------------------------------

void SetJpegSecondDecoder(TIEJpegSecondDecoder use) { gSecondDecoder.store(use); }

int DecodeJpegStream(TStream& Stream, TStream* TablesStream, TIEBitmap& Bitmap, bool NativePixelFormat, int MaxRows,
                     bool ReadICC, bool DropAppliedICC, bool InvertCMYK, bool ReadMetadata, bool RawYCbCr,
                     bool ParamsOnly, TProgressRec& Progress, TIOParamsVals& Params) {
  // The EXIF thumbnail stands in for the image when the caller asks for it and the file has one.
  if (Params.JPEG_GetExifThumbnail()) {
    int64_t entry = Stream.Position();
    Params.EXIF_Bitmap.reset();
    Params.SetJPEG_GetExifThumbnail(false);
    int reqW = Params.Width, reqH = Params.Height;
    DecodeJpegStream(Stream, nullptr, Bitmap, NativePixelFormat, MaxRows, false, DropAppliedICC, InvertCMYK, true,
                     RawYCbCr, true, Progress, Params);
    Stream.SetPosition(entry);
    Params.SetJPEG_GetExifThumbnail(true);
    if (Progress.Aborting) return 0;
    if (Params.EXIF_Bitmap && !Params.EXIF_Bitmap->IsEmpty()) {
      Bitmap.Assign(*Params.EXIF_Bitmap);
      return 0;
    }
    Params.Width = Params.OriginalWidth = reqW;
    Params.Height = Params.OriginalHeight = reqH;
  }

  Params.JPEG_WarningTot = 0;
  Params.JPEG_WarningCode = 0;
  int64_t soi = FindJpegSoi(Stream, true);
  if (soi < 0) {
    SetAbort(Progress);
    return 0;
  }
  Stream.SetPosition(soi);
  if (ReadICC) LoadJpegIccProfile(Stream, Params);

  auto dec = std::make_unique<Decoder>();
  jpeg_decompress_struct* d = &dec->d;
  InitErrorMgr(dec->err, &Progress.Aborting);
  dec->src.aborting = &Progress.Aborting;
  d->err = &dec->err.pub;
  bool ok = Guarded(dec->err, [&] {
    jpeg_create_decompress(d);
    dec->created = true;
    // Keep libjpeg's working memory within what a bitmap may take.
    d->mem->max_memory_to_use = long(std::min<uint64_t>(TIEBitmap::AllocationLimit(), uint64_t(LONG_MAX)));
    if (TablesStream && TablesStream != &Stream && !ParamsOnly) {
      AttachSource(d, dec->src, *TablesStream);
      jpeg_read_header(d, FALSE);
    }
    AttachSource(d, dec->src, Stream);
    dec->progress.progress_monitor = MonitorScans;
    d->progress = &dec->progress;
    jpeg_save_markers(d, JPEG_COM, 0xFFFF);
    for (int m = 0; m < 16; ++m) jpeg_save_markers(d, JPEG_APP0 + m, 0xFFFF);
    jpeg_read_header(d, TRUE);
  });
  if (!ok || Progress.Aborting) {
    // A frame header that came before the damage may still tell a bomb (the report is the point).
    if (!ParamsOnly && d->image_width > 0 && d->image_height > 0)
      (void)IEPlausibleImage(d->image_width, d->image_height, uint64_t(std::max<int64_t>(0, Stream.Size() - soi)), 1024);
    SetAbort(Progress);
    return 0;
  }
  // A few hundred bytes must not claim gigabytes: the best Huffman-coded case is about 512
  // pixels per byte (one bit per 8x8 block), so twice that is the most the data can fill.
  if (!ParamsOnly &&
      !IEPlausibleImage(d->image_width, d->image_height, uint64_t(std::max<int64_t>(0, Stream.Size() - soi)), 1024)) {
    SetAbort(Progress);
    return 0;
  }

  // Density: units 0 and 1 as stored, dots per centimetre converted; others leave the DPI.
  int jfifX = Params.DpiX(), jfifY = Params.DpiY();
  if (d->density_unit == 0 || d->density_unit == 1) {
    jfifX = d->X_density;
    jfifY = d->Y_density;
  } else if (d->density_unit == 2) {
    jfifX = int(d->X_density * 2.54);
    jfifY = int(d->Y_density * 2.54);
  }
  Params.SetDpiX(jfifX);
  Params.SetDpiY(jfifY);

  // Markers in file order, without the JFIF header that the writer makes anew.
  TIEMarkerList& list = Params.JPEG_MarkerList();
  list.Clear();
  bool firstApp0 = true;
  for (jpeg_saved_marker_ptr m = d->marker_list; m; m = m->next) {
    if (m->marker == JPEG_APP0 && firstApp0) {
      firstApp0 = false;
      continue;
    }
    if (m->data_length > unsigned(kMaxMarkerPayload)) continue;
    list.AddMarker(uint8_t(m->marker), m->data, int64_t(m->data_length));
  }

  bool armOrientation = false;
  if (ReadMetadata) {
    try {
      ReadMetadataMarkers(Params, jfifX, jfifY, armOrientation);
    } catch (const std::exception&) {
      // Damaged metadata costs the metadata, not the image.
    }
  }

  const TIEImageGlobalSettings& g = IEGlobalSettings();
  if (Params.EXIF_InteropIndex == "R03" && !Params.HasInputICCProfile() &&
      (g.EXIFInteroperabilityIndexUsage == ieiiApplyOnly || g.EXIFInteroperabilityIndexUsage == ieiiApplyAndReset))
    Params.InputICCProfile().Assign_AdobeRGB1998();
  bool cms = Params.HasInputICCProfile() && Params.InputICCProfile().IsValid() && g.EnableCMS;

  Params.SetImageCount(1);
  Params.BitsPerSample = 8;
  d->out_color_space = d->jpeg_color_space;
  bool known = true;
  switch (d->jpeg_color_space) {
    case JCS_GRAYSCALE:
      Params.JPEG_ColorSpace = ioJPEG_GRAYLEV;
      Params.SamplesPerPixel = 1;
      break;
    case JCS_RGB:
      Params.JPEG_ColorSpace = ioJPEG_RGB;
      Params.SamplesPerPixel = 3;
      if (!RawYCbCr) d->out_color_space = JCS_EXT_BGR;
      break;
    case JCS_YCbCr:
      Params.JPEG_ColorSpace = ioJPEG_YCbCr;
      Params.SamplesPerPixel = 3;
      if (!RawYCbCr) d->out_color_space = JCS_EXT_BGR;
      break;
    case JCS_CMYK:
      Params.JPEG_ColorSpace = ioJPEG_CMYK;
      Params.SamplesPerPixel = 4;
      break;
    case JCS_YCCK:
      Params.JPEG_ColorSpace = ioJPEG_YCbCrK;
      Params.SamplesPerPixel = 4;
      d->out_color_space = JCS_CMYK;
      break;
    default:
      known = false;
      break;
  }
  d->dct_method = J_DCT_METHOD(Params.JPEG_DCTMethod <= ioJPEG_FLOAT ? int(Params.JPEG_DCTMethod) : 0);
  Params.FreeColorMap();
  Params.JPEG_Progressive = d->progressive_mode != 0;
  int imgW = int(d->image_width), imgH = int(d->image_height);
  Params.OriginalWidth = imgW;
  Params.OriginalHeight = imgH;

  int denom = 1;
  switch (Params.JPEG_Scale) {
    case ioJPEG_AUTOCALC:
      if (Params.Width > 0 && Params.Height > 0) {
        for (int f : {8, 4, 2}) {
          if (imgW / f >= Params.Width && imgH / f >= Params.Height) {
            denom = f;
            break;
          }
        }
      }
      break;
    case ioJPEG_HALF: denom = 2; break;
    case ioJPEG_QUARTER: denom = 4; break;
    case ioJPEG_EIGHTH: denom = 8; break;
    default: break;
  }
  d->scale_num = 1;
  d->scale_denom = unsigned(denom);
  Params.JPEG_Scale_Used = denom;

  int rows = 0;
  bool started = false;
  bool grayOut = false;
  int64_t splitEnd = -1;  // where the datastream ends, when a second decoder read it
  std::mutex streamLock;  // the stream's, while a second decoder reads it too
  if (ParamsOnly) {
    Params.Width = imgW;
    Params.Height = imgH;
  } else if (!known) {
    SetAbort(Progress);  // no row handling for this colour space
  } else {
    // Grey data into a colour bitmap: libjpeg gives the grey rows, each spread to B,G,R in place
    // (libjpeg's own expansion writes the pixels a byte at a time).
    grayOut = d->out_color_space == JCS_GRAYSCALE;
    const bool spreadGrey = grayOut && !NativePixelFormat;
    ok = Guarded(dec->err, [&] {
      jpeg_start_decompress(d);
      started = true;
    });
    if (ok && !Progress.Aborting) {
      int outW = int(d->output_width), outH = int(d->output_height);
      Params.Width = outW;
      Params.Height = outH;
      TIEPixelFormat pf = ie24RGB;
      if (NativePixelFormat) {
        if (d->out_color_space == JCS_GRAYSCALE) pf = ie8g;
        else if (d->out_color_space == JCS_CMYK) pf = ieCMYK;
      }
      bool cmykOut = d->out_color_space == JCS_CMYK;
      // Rows that need a conversion after libjpeg go through a work buffer.
      bool viaBuffer = (cmykOut && pf != ieCMYK) || (cms && d->out_color_space == JCS_EXT_BGR && !grayOut);
      const int maxRows = MaxRows < 0 ? outH : MaxRows;
      // A large single-scan picture read whole: its lower rows come from a second decoder. (The
      // page helper is declared first so that it outlives that decoder's thread.)
      std::unique_ptr<TIEBringInAhead> ahead;
      std::unique_ptr<TLowerRows> lower;
      int split = outH;
      const size_t bytes = size_t(IERowLen(outW, pf, 32)) * size_t(outH);
      if (!viaBuffer && maxRows >= outH && denom == 1 && bytes >= kSplitBytes && !jpeg_has_multiple_scans(d) &&
          !d->arith_code && (!TablesStream || TablesStream == &Stream) &&
          (gSecondDecoder.load() == TIEJpegSecondDecoder::Always ||
           (gSecondDecoder.load() == TIEJpegSecondDecoder::WhenSpare && SpareProcessor()))) {
        const int unit = d->max_v_samp_factor * DCTSIZE;
        split = std::max(unit, int(int64_t(outH) * kSplitPercent / 100) / unit * unit);
        try {
          if (split < outH) {
            lower = std::make_unique<TLowerRows>(Stream, streamLock, soi, *d, split, spreadGrey);
            dec->src.lock = &streamLock;  // before this decoder reads again
            lower->WaitSetUp();
          }
        } catch (...) {
          // No thread: one decoder takes every row.
        }
        if (!lower) split = outH;
      }
      // Every row is written below (rows left undecoded are cleared afterwards), so the pixels
      // need no zero-fill first: with a reused block that would be a pass over all of it. They
      // are written at once, with nothing large beside them: the pages of a fresh block come in
      // on a helper thread ahead of the rows of each decoder.
      if (!Bitmap.TryAllocateRows(outW, outH, pf, ahead, lower ? split : 0)) {
        if (lower) lower->Stop();
        SetAbort(Progress);
      } else {
        if (lower) lower->SetRows(Bitmap.ScanLine(0), size_t(Bitmap.Rowlen()), ahead.get());
        std::vector<uint8_t> work(viaBuffer ? size_t(outW) * 4 : 0);
        TIEConvertColorFunction convert = ColorConverter();
        TIOParamsVals* convParams = cms ? &Params : nullptr;
        ProgressCounter progress(Progress, outH);
        auto decodeRows = [&](int until) {
          return Guarded(dec->err, [&] {
            JSAMPROW rowPtr[1];
            while (int(d->output_scanline) < until && rows < maxRows && !Progress.Aborting) {
              int y = int(d->output_scanline);
              uint8_t* dst = Bitmap.ScanLine(y);
              rowPtr[0] = viaBuffer ? work.data() : dst;
              if (jpeg_read_scanlines(d, rowPtr, 1) != 1) break;
              if (spreadGrey) CopyTripled(dst, dst, size_t(outW));
              if (viaBuffer) {
                if (cmykOut) {
                  if (InvertCMYK)
                    for (size_t i = 0, n = size_t(outW) * 4; i < n; ++i) work[i] = uint8_t(255 - work[i]);
                  convert(work.data(), iecmsCMYK, dst, iecmsBGR, outW, convParams);
                } else {
                  convert(work.data(), iecmsBGR, dst, iecmsBGR, outW, convParams);
                }
              }
              ++rows;
              // Rows from the split on are the second writer's, whichever decoder writes them.
              if (ahead) ahead->Written(y < split ? 0 : 1, size_t(rows) * size_t(Bitmap.Rowlen()));
              progress.Step();
            }
          });
        };
        ok = decodeRows(split);
        if (lower) {
          const bool going = ok && rows == split && !Progress.Aborting;
          int64_t end = -1;
          if (going && !lower->TakeAll()) {
            if (lower->Finish(end)) {
              // The second decoder gave the rest, and read the datastream to its end.
              for (int y = rows; y < outH; ++y) progress.Step();
              rows = outH;
              splitEnd = end;
            } else {
              ok = decodeRows(outH);  // its rows again, as one decoder gives them
            }
          } else {
            lower->Stop();
            lower->Finish(end);
            if (going) ok = decodeRows(outH);
          }
          lower.reset();
          dec->src.lock = nullptr;
        }
        if (!ok || rows < maxRows) SetAbort(Progress);
        for (int y = rows; y < outH; ++y) std::memset(Bitmap.ScanLine(y), 0, size_t(Bitmap.Rowlen()));
      }
    } else {
      SetAbort(Progress);
    }
  }

  // Colour management converted the pixels: the profile no longer describes them.
  if (cms && DropAppliedICC && Params.InputICCProfile().IsTransforming()) {
    Params.InputICCProfile().FreeTransform();
    list.DeleteMarkerInstances(0xE2);
    if (g.EXIFInteroperabilityIndexUsage == ieiiApplyAndReset) {
      Params.EXIF_InteropIndex.clear();
      Params.EXIF_InteropVersion.clear();
    }
  }

  if (started && splitEnd >= 0) {
    // The second decoder read to the end: this one stopped part way, and the stream is left
    // right after the datastream.
    dec->err.aborting = nullptr;
    Guarded(dec->err, [&] { jpeg_abort_decompress(d); });
    try {
      Stream.SetPosition(splitEnd);
    } catch (...) {
    }
  } else if (started) {
    bool complete = d->output_scanline >= d->output_height;
    if (!Progress.Aborting && complete) {
      dec->err.aborting = nullptr;
      if (!Guarded(dec->err, [&] { jpeg_finish_decompress(d); })) SetAbort(Progress);
      // Leave the stream right after the datastream (what the buffer read past it).
      if (!dec->src.fakeEoi && dec->src.pub.bytes_in_buffer > 0) {
        try {
          Stream.Seek(-int64_t(dec->src.pub.bytes_in_buffer), soCurrent);
        } catch (...) {
        }
      }
    } else {
      // Finishing with rows left over is an error in libjpeg; just drop the work.
      dec->err.aborting = nullptr;
      Guarded(dec->err, [&] { jpeg_abort_decompress(d); });
    }
  }
  if (dec->err.warnings != 0) {
    Params.JPEG_WarningTot = dec->err.warnings;
    Params.JPEG_WarningCode = dec->err.lastWarning;
  }
  dec.reset();

  if (armOrientation) {
    int o = Params.EXIF_Orientation();
    if (!ParamsOnly && !Bitmap.IsEmpty() && o >= 2 && o <= 8) {
      ApplyExifOrientation(Bitmap, o);
      Params.Width = Bitmap.Width();
      Params.Height = Bitmap.Height();
    }
    Params.SetEXIF_Orientation(1);
  }
  return rows;
}

bool DecodeJpegImage(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress) {
  DecodeJpegStream(Stream, nullptr, Bitmap, Params.IsNativePixelFormat, -1, false, false, false, false, false, false,
                   Progress, Params);
  return !Progress.Aborting;
}

// ---- writer -------------------------------------------------------------------------------

void EncodeJpegStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress) {
  if (Bitmap.Width() <= 0 || Bitmap.Height() <= 0 || Bitmap.PixelFormat() == ienull) {
    SetAbort(Progress);
    return;
  }
  TIOJPEGColorspace cs = Params.JPEG_ColorSpace;
  bool cmykSpace = cs == ioJPEG_CMYK || cs == ioJPEG_YCbCrK;
  // Native CMYK pixels go to a CMYK file as they are; grey pixels to a grey file likewise.
  // Anything else is written from a 24-bit copy (the caller's bitmap is not changed).
  const TIEBitmap* src = &Bitmap;
  TIEBitmap temp;
  bool direct = Bitmap.PixelFormat() == ie24RGB || (cmykSpace && Bitmap.PixelFormat() == ieCMYK) ||
                (cs == ioJPEG_GRAYLEV && Bitmap.PixelFormat() == ie8g);
  if (!direct) {
    CopyAndConvertFormat(Bitmap, temp, ie24RGB);
    src = &temp;
  }
  TIEPixelFormat pf = src->PixelFormat();
  int w = src->Width(), h = src->Height();

  auto enc = std::make_unique<Encoder>();
  jpeg_compress_struct* c = &enc->c;
  InitErrorMgr(enc->err, &Progress.Aborting);
  c->err = &enc->err.pub;
  enc->dest.stream = &Stream;
  enc->dest.aborting = &Progress.Aborting;
  enc->dest.buffer.resize(kIOBufferSize);
  enc->dest.pub.init_destination = InitDestination;
  enc->dest.pub.empty_output_buffer = EmptyOutputBuffer;
  enc->dest.pub.term_destination = TermDestination;

  const TIEImageGlobalSettings& g = IEGlobalSettings();
  bool ok = Guarded(enc->err, [&] {
    jpeg_create_compress(c);
    enc->created = true;
    c->dest = &enc->dest.pub;
    c->image_width = JDIMENSION(w);
    c->image_height = JDIMENSION(h);
    J_COLOR_SPACE target = JCS_RGB;
    if (pf == ieCMYK || (cmykSpace && pf == ie24RGB)) {
      c->in_color_space = JCS_CMYK;
      c->input_components = 4;
    } else if (pf == ie8g) {
      c->in_color_space = JCS_GRAYSCALE;
      c->input_components = 1;
    } else {
      c->in_color_space = JCS_EXT_BGR;
      c->input_components = 3;
    }
    switch (cs) {
      case ioJPEG_GRAYLEV: target = JCS_GRAYSCALE; break;
      case ioJPEG_YCbCr: target = JCS_YCbCr; break;
      case ioJPEG_CMYK: target = JCS_CMYK; break;
      case ioJPEG_YCbCrK: target = JCS_YCCK; break;
      default: target = JCS_RGB; break;
    }
    jpeg_set_defaults(c);
    jpeg_set_colorspace(c, target);
    auto density = [](int dpi, int def) {
      int v = dpi > 0 ? dpi : def;
      return UINT16(v < 1 ? 1 : (v > 65535 ? 65535 : v));
    };
    c->density_unit = 1;
    c->X_density = density(Params.DpiX(), g.DefaultDPIX);
    c->Y_density = density(Params.DpiY(), g.DefaultDPIY);
    c->dct_method = J_DCT_METHOD(Params.JPEG_DCTMethod <= ioJPEG_FLOAT ? int(Params.JPEG_DCTMethod) : 0);
    c->optimize_coding = Params.JPEG_OptimalHuffman ? TRUE : FALSE;
    c->smoothing_factor = Params.JPEG_Smooth < 0 ? 0 : (Params.JPEG_Smooth > 100 ? 100 : Params.JPEG_Smooth);
    jpeg_set_quality(c, Params.JPEG_Quality, TRUE);
    if (cs == ioJPEG_YCbCr) {
      int hs = 2, vs = 1;
      if (Params.JPEG_CromaSubsampling == ioJPEG_HIGH) vs = 2;
      else if (Params.JPEG_CromaSubsampling == ioJPEG_NONE) hs = 1;
      c->comp_info[0].h_samp_factor = hs;
      c->comp_info[0].v_samp_factor = vs;
      for (int i = 1; i < 3; ++i) c->comp_info[i].h_samp_factor = c->comp_info[i].v_samp_factor = 1;
    }
    if (cs == ioJPEG_CMYK) c->write_JFIF_header = TRUE;
    if (Params.JPEG_Progressive) jpeg_simple_progression(c);
    jpeg_start_compress(c, TRUE);
  });
  if (!ok || Progress.Aborting) {
    SetAbort(Progress);
    return;
  }

  TIEMarkerList& list = Params.JPEG_MarkerList();
  if (Params.HasInputICCProfile() && Params.InputICCProfile().IsValid() && !Params.InputICCProfile().IsApplied())
    AddIccProfileMarkers(Params);
  list.Sort();
  ok = Guarded(enc->err, [&] {
    for (int i = 0; i < list.Count(); ++i) {
      uint8_t type = list.MarkerType(i);
      if (type == JPEG_APP0 + 14) continue;  // libjpeg writes its own Adobe marker
      jpeg_write_marker(c, type, list.MarkerData(i), unsigned(list.MarkerLength(i)));
    }
  });
  if (!ok) {
    SetAbort(Progress);
    return;
  }

  bool toCmyk = c->in_color_space == JCS_CMYK && pf == ie24RGB;
  std::vector<uint8_t> work(toCmyk ? size_t(w) * 4 : 0);
  TIEConvertColorFunction convert = ColorConverter();
  ProgressCounter progress(Progress, h);
  ok = Guarded(enc->err, [&] {
    JSAMPROW rowPtr[1];
    while (int(c->next_scanline) < h && !Progress.Aborting) {
      const uint8_t* row = src->ScanLine(int(c->next_scanline));
      if (toCmyk) {
        convert(row, iecmsBGR, work.data(), iecmsCMYK, w, nullptr);
        rowPtr[0] = work.data();
      } else {
        rowPtr[0] = const_cast<uint8_t*>(row);
      }
      jpeg_write_scanlines(c, rowPtr, 1);
      progress.Step();
    }
    if (!Progress.Aborting) jpeg_finish_compress(c);
  });
  if (!ok) SetAbort(Progress);
}

void EncodeJpegStreamAs(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
                        TIOJPEGColorspace ColorSpace) {
  const TIOJPEGColorspace keep = Params.JPEG_ColorSpace;
  Params.JPEG_ColorSpace = ColorSpace;
  try {
    EncodeJpegStream(Stream, Bitmap, Params, Progress);
  } catch (...) {
    Params.JPEG_ColorSpace = keep;
    throw;
  }
  Params.JPEG_ColorSpace = keep;
}

bool EncodeJpegGreyOrYCbCr(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress) {
  const bool gray = Params.JPEG_ColorSpace == ioJPEG_GRAYLEV;
  EncodeJpegStreamAs(Stream, Bitmap, Params, Progress, gray ? ioJPEG_GRAYLEV : ioJPEG_YCbCr);
  return gray;
}
