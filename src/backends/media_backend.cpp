// The media back end: FFmpeg's demuxers, decoders, encoders and scaler behind a small table.
#include "backends/media_backend.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace {

struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
// The output's I/O context was opened separately with avio_open, and avformat_free_context does
// not close it, so it is closed first, while the format context that points to it still exists.
struct OutputCloser {
  void operator()(AVFormatContext* c) const {
    if (!c) return;
    if (c->pb && !(c->oformat->flags & AVFMT_NOFILE)) avio_closep(&c->pb);
    avformat_free_context(c);
  }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameCloser {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketCloser {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsCloser {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using OutputPtr = std::unique_ptr<AVFormatContext, OutputCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;
using FramePtr = std::unique_ptr<AVFrame, FrameCloser>;
using PacketPtr = std::unique_ptr<AVPacket, PacketCloser>;
using SwsPtr = std::unique_ptr<SwsContext, SwsCloser>;

// The libraries' notices (deprecated pixel formats, guessed containers) are not errors of ours.
void QuietFfmpeg() {
  // The log level is global to the process, so it is set once, even if several threads open files
  // at the same time.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

}  // namespace

// The state of one open file. Once draining is set, the decoder has been given its end-of-stream
// packet and takes no more input. The packet count is shared by ReadFrame and CountFrames, so the
// total is right however many frames were decoded before counting.
struct TIEMediaReader {
  FormatPtr fmt;
  CodecPtr dec;
  int stream = -1;
  PacketPtr pkt{av_packet_alloc()};
  FramePtr frame{av_frame_alloc()};
  SwsPtr sws;
  bool draining = false;
  int64_t packets = 0;  // the stream's packets read so far
  int64_t frames = -1;  // the stream's frames, once known
};

struct TIEMediaWriter {
  OutputPtr out;
  CodecPtr enc;
  AVStream* stream = nullptr;
  AVPixelFormat pix = AV_PIX_FMT_NONE;
  int width = 0, height = 0;
  FramePtr frame{av_frame_alloc()};
  PacketPtr pkt{av_packet_alloc()};
  SwsPtr sws;
  // The timestamp of the next frame, in units of the encoder's time base, where one unit is one
  // frame.
  int64_t next = 0;
  // Set by Drain and not cleared again: after an encoding or writing error WriteFrame refuses
  // further frames.
  bool failed = false;

  // Moves every packet the encoder has ready into the file. EAGAIN means it wants another frame
  // first, and EOF that a flush is complete; neither is an error.
  void Drain() {
    for (;;) {
      const int r = avcodec_receive_packet(enc.get(), pkt.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0) {
        failed = true;
        return;
      }
      // The muxer may replace the stream's time base when the header is written, so timestamps are
      // converted from the encoder's units.
      av_packet_rescale_ts(pkt.get(), enc->time_base, stream->time_base);
      pkt->stream_index = stream->index;
      // This call takes over the packet's reference and leaves the packet blank, so it can be
      // reused without an unref.
      if (av_interleaved_write_frame(out.get(), pkt.get()) < 0) failed = true;
    }
  }
};

namespace {

// The status is set ahead of each stage, so an early return reports the stage that failed. Until
// the final release the unique_ptr frees everything opened so far; after it the caller owns the
// reader and ends it with CloseReader.
TIEMediaReader* OpenReader(const char* fileName, int* status, int* delayMs, int64_t* frameCount) {
  QuietFfmpeg();
  *status = ieMediaCannotOpen;
  *delayMs = 0;
  *frameCount = 0;
  auto r = std::make_unique<TIEMediaReader>();
  if (!r->pkt || !r->frame) return nullptr;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, fileName, nullptr, nullptr) < 0) return nullptr;
  r->fmt.reset(raw);
  *status = ieMediaNoVideo;
  const AVCodec* codec = nullptr;
  // If probing fails, the stream index stays -1 and the check below rejects the file. Passing
  // &codec makes the search also look for a decoder.
  if (avformat_find_stream_info(r->fmt.get(), nullptr) >= 0)
    r->stream = av_find_best_stream(r->fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (r->stream < 0 || !codec) return nullptr;
  AVStream* st = r->fmt->streams[r->stream];
  r->dec.reset(avcodec_alloc_context3(codec));
  if (!r->dec || avcodec_parameters_to_context(r->dec.get(), st->codecpar) < 0 ||
      avcodec_open2(r->dec.get(), codec, nullptr) < 0)
    return nullptr;
  // The average rate is preferred and the stream's base rate is the fallback. The delay is the
  // inverse in whole milliseconds, cut off: 30000/1001 gives 1001000 / 30000 = 33.37, so 33.
  AVRational rate = st->avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = st->r_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) return nullptr;  // nothing to time the frames with
  *delayMs = int(std::trunc(1000.0 * rate.den / rate.num));
  // A container without a frame count is counted by its stream when the count is asked for
  // (CountFrames): its duration, times the rate, rounds a short clip to the wrong number.
  if (st->nb_frames > 0) r->frames = st->nb_frames;
  *frameCount = r->frames > 0 ? r->frames : 0;
  *status = ieMediaOpened;
  return r.release();
}

// Decoded frame -> B, G, R rows at the target's place.
int StoreFrame(TIEMediaReader& r, TIEMediaFrameTarget target, void* user) {
  const AVFrame& f = *r.frame;
  int result = -1;
  if (f.width > 0 && f.height > 0) {
    int stride = 0;
    uint8_t* rows = target(user, f.width, f.height, &stride);
    if (rows) {
      // The frame size or format may change within a stream. sws_getCachedContext returns the old
      // context if it still fits, or else frees it and makes a new one, so ownership is released
      // to it first. Source and target sizes are equal: only the pixel format is converted.
      r.sws.reset(sws_getCachedContext(r.sws.release(), f.width, f.height, AVPixelFormat(f.format), f.width,
                                       f.height, AV_PIX_FMT_BGR24, SWS_POINT, nullptr, nullptr, nullptr));
      // BGR24 is a packed format, so only the first plane is used.
      uint8_t* dst[4] = {rows, nullptr, nullptr, nullptr};
      int dstStride[4] = {stride, 0, 0, 0};
      if (r.sws && sws_scale(r.sws.get(), f.data, f.linesize, 0, f.height, dst, dstStride) == f.height) result = 1;
    }
  }
  // Runs on success and failure alike, so the frame's buffers go back before the next receive.
  av_frame_unref(r.frame.get());
  return result;
}

// The decoder is asked for a frame first and is fed a packet only when it answers EAGAIN, since
// one packet need not yield one frame at once. At the end of the file a null packet starts
// draining, and the frames still held inside come out before the end is reported.
int ReadFrame(TIEMediaReader* r, TIEMediaFrameTarget target, void* user) {
  for (;;) {
    const int got = avcodec_receive_frame(r->dec.get(), r->frame.get());
    if (got == 0) return StoreFrame(*r, target, user);
    // End of stream, or a decoder that gave up: the frames so far stay.
    if (got != AVERROR(EAGAIN) || r->draining) return 0;
    if (av_read_frame(r->fmt.get(), r->pkt.get()) < 0) {
      r->draining = true;
      avcodec_send_packet(r->dec.get(), nullptr);
    } else {
      if (r->pkt->stream_index == r->stream) {
        if (r->pkt->size > 0) ++r->packets;
        avcodec_send_packet(r->dec.get(), r->pkt.get());
      }
      // Packets of other streams, such as audio, are skipped but must be released as well.
      av_packet_unref(r->pkt.get());
    }
  }
}

// Each packet of a video stream is one frame: those not read yet are counted by reading on to
// the end of the file without decoding them.
int64_t CountFrames(TIEMediaReader* r) {
  // A count from the container, or from an earlier call, is returned without touching the file.
  if (r->frames >= 0) return r->frames;
  // Counting uses up the file: with 10 packets read before and 25 left, the result is 35, and
  // ReadFrame can then deliver only the frames the decoder still holds. If draining has already
  // begun, the whole file has been read and the count is complete.
  if (!r->draining) {
    while (av_read_frame(r->fmt.get(), r->pkt.get()) >= 0) {
      if (r->pkt->stream_index == r->stream && r->pkt->size > 0) ++r->packets;
      av_packet_unref(r->pkt.get());
    }
    r->draining = true;
    avcodec_send_packet(r->dec.get(), nullptr);
  }
  r->frames = r->packets;
  return r->frames;
}

void CloseReader(TIEMediaReader* r) { delete r; }

AVCodecID AviCodec(const char* tag) {
  const std::string t = tag ? tag : "";
  // Uncompressed frames have no four-character code of their own in the RIFF table.
  if (t == "DIB " || t == "RGB ") return AV_CODEC_ID_RAWVIDEO;
  // Guards the four index accesses below; a null tag arrives here as an empty string and is
  // refused too.
  if (t.size() != 4) return AV_CODEC_ID_NONE;
  const AVCodecTag* const tags[] = {avformat_get_riff_video_tags(), nullptr};
  return av_codec_get_id(tags, MKTAG(t[0], t[1], t[2], t[3]));
}

int HasAviEncoder(const char* tag) {
  QuietFfmpeg();
  const AVCodecID id = AviCodec(tag);
  return id != AV_CODEC_ID_NONE && avcodec_find_encoder(id) ? 1 : 0;
}

TIEMediaWriter* OpenAviWriter(const char* fileName, const char* tag, int width, int height, int delayMs) {
  QuietFfmpeg();
  const AVCodecID id = AviCodec(tag);
  const AVCodec* codec = id != AV_CODEC_ID_NONE ? avcodec_find_encoder(id) : nullptr;
  if (!codec || width <= 0 || height <= 0 || delayMs <= 0) return nullptr;
  auto w = std::make_unique<TIEMediaWriter>();
  if (!w->frame || !w->pkt) return nullptr;
  AVFormatContext* raw = nullptr;
  if (avformat_alloc_output_context2(&raw, nullptr, "avi", fileName) < 0 || !raw) return nullptr;
  w->out.reset(raw);
  w->stream = avformat_new_stream(w->out.get(), nullptr);
  w->enc.reset(avcodec_alloc_context3(codec));
  if (!w->stream || !w->enc) return nullptr;
  AVCodecContext& c = *w->enc;
  // Takes the first pixel format the encoder lists; WriteFrame converts the incoming rows to it.
  w->pix = codec->pix_fmts ? codec->pix_fmts[0] : AV_PIX_FMT_BGR24;
  w->width = width;
  w->height = height;
  c.width = width;
  c.height = height;
  c.pix_fmt = w->pix;
  // One time-base unit is one frame: a delay of 40 ms gives 40/1000 s, or 25 frames per second.
  c.time_base = AVRational{delayMs, 1000};
  c.framerate = AVRational{1000, delayMs};
  c.gop_size = 12;
  if (id == AV_CODEC_ID_MJPEG) c.color_range = AVCOL_RANGE_JPEG;
  if (w->out->oformat->flags & AVFMT_GLOBALHEADER) c.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // The order matters: the stream's parameters are copied from the opened encoder, and the file is
  // created last, so settings the encoder refuses do not overwrite an existing file.
  if (avcodec_open2(w->enc.get(), codec, nullptr) < 0 ||
      avcodec_parameters_from_context(w->stream->codecpar, w->enc.get()) < 0 ||
      avio_open(&w->out->pb, fileName, AVIO_FLAG_WRITE) < 0)
    return nullptr;
  w->stream->time_base = c.time_base;
  if (avformat_write_header(w->out.get(), nullptr) < 0) return nullptr;
  // Format and size must be set before av_frame_get_buffer, which works out the planes from them.
  w->frame->format = w->pix;
  w->frame->width = width;
  w->frame->height = height;
  if (av_frame_get_buffer(w->frame.get(), 0) < 0) return nullptr;
  return w.release();
}

// The rows may differ in size from the file's frames and from call to call; the scaler stretches
// them to the size given at opening.
int WriteFrame(TIEMediaWriter* w, const uint8_t* rows, int stride, int width, int height) {
  if (w->failed || width <= 0 || height <= 0) return 0;
  w->sws.reset(sws_getCachedContext(w->sws.release(), width, height, AV_PIX_FMT_BGR24, w->width, w->height, w->pix,
                                    SWS_BILINEAR, nullptr, nullptr, nullptr));
  // The encoder may still hold a reference to the previous picture, so the frame gets a buffer of
  // its own before it is overwritten.
  if (!w->sws || av_frame_make_writable(w->frame.get()) < 0) return 0;
  const uint8_t* src[4] = {rows, nullptr, nullptr, nullptr};
  const int srcStride[4] = {stride, 0, 0, 0};
  sws_scale(w->sws.get(), src, srcStride, 0, height, w->frame->data, w->frame->linesize);
  w->frame->pts = w->next++;
  if (avcodec_send_frame(w->enc.get(), w->frame.get()) < 0) return 0;
  w->Drain();
  return w->failed ? 0 : 1;
}

// Without flush, frames still inside the encoder are left out, and an earlier encoding error does
// not affect the result. The trailer is written before the context is freed; afterwards the writer
// has no output and can only be closed.
int FinishWriter(TIEMediaWriter* w, int flush) {
  if (flush) {
    avcodec_send_frame(w->enc.get(), nullptr);
    w->Drain();
  }
  const bool trailer = av_write_trailer(w->out.get()) >= 0;
  w->out.reset();  // closes the file
  return trailer && !(flush && w->failed) ? 1 : 0;
}

// A writer closed without FinishWriter still closes its file, through OutputCloser, but gets no
// trailer.
void CloseWriter(TIEMediaWriter* w) { delete w; }

// The initializers are positional, so their order must match the fields of TIEMediaBackend.
const TIEMediaBackend kTable = {BRIMOVA_MEDIA_BACKEND_VERSION, OpenReader, ReadFrame, CountFrames, CloseReader,
                                HasAviEncoder, OpenAviWriter, WriteFrame, FinishWriter, CloseWriter};

}  // namespace

// C linkage keeps the symbol name unmangled for lookup at run time, and the table is static, so
// the pointer holds as long as the module is loaded.
extern "C" __attribute__((visibility("default"))) const void* BrimovaBackend_media() { return &kTable; }
