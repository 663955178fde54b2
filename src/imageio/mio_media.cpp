// Video frames of AVI and other media files into the grid, and the grid saved as AVI, through
// FFmpeg (demuxers, decoders, encoders and the scaler).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "imageio/mio.h"
#include "platform/exceptions.h"
#include "platform/settings.h"
#include "platform/streams.h"

namespace fs = std::filesystem;

namespace {

// Decodes the video stream of a media file into images of the grid, and encodes grid images into
// an AVI. Loading pulls packets from the demuxer, feeds those of one stream to the decoder, and
// turns each frame into a 24-bit bitmap inserted at consecutive grid positions. Saving runs the
// other way: image, 24-bit copy, scaler, encoder, muxer, then a temporary file renamed over the
// target. Both directions report failure and cancellation through the owner's Aborting flag, which
// they clear at the start and test in their loops. The small deleters tie every FFmpeg object to a
// smart pointer, so early returns release what was built so far.
struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct OutputCloser {
  void operator()(AVFormatContext* c) const {
    if (!c) return;
    // The I/O handle is not released by avformat_free_context, so it is closed first, unless the
    // format does its own I/O.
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

// Decoded frame -> ie24RGB (B, G, R rows). False when the bitmap cannot be allocated.
bool FrameToBitmap(const AVFrame& f, SwsPtr& sws, TIEBitmap& b) {
  if (f.width <= 0 || f.height <= 0) return false;
  if (!b.TryAllocate(f.width, f.height, ie24RGB)) return false;
  // sws_getCachedContext either returns the context it was given or frees it and makes another, so
  // ownership is released before the call and taken back from its result. Frames of unchanged size
  // and format reuse one context.
  sws.reset(sws_getCachedContext(sws.release(), f.width, f.height, AVPixelFormat(f.format), f.width, f.height,
                                 AV_PIX_FMT_BGR24, SWS_POINT, nullptr, nullptr, nullptr));
  if (!sws) return false;
  // BGR24 is a packed format, so only plane 0 is used; the stride is the bitmap's own row length,
  // which may include padding.
  uint8_t* dst[4] = {b.ScanLine(0), nullptr, nullptr, nullptr};
  int dstStride[4] = {b.Rowlen(), 0, 0, 0};
  return sws_scale(sws.get(), f.data, f.linesize, 0, f.height, dst, dstStride) == f.height;
}

}  // namespace

// Access to TImageMIO's insides for the media code.
struct TMIOMedia {
  static bool Load(TImageMIO& m, const fs::path& FileName, bool Avi);
  static void SaveAvi(TImageMIO& m, const fs::path& FileName, const std::string& Codec, bool SelectedOnly);
};

// The libraries' notices (deprecated pixel formats, guessed containers) are not errors of ours.
static void QuietFfmpeg() {
  // The log level is global to the process; call_once sets it a single time even when several
  // threads load at once.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

// Returns true when at least one frame was stored and nothing aborted. Without a view it returns
// false at once, skipping DoFinishWork; the other paths reach that call exactly once.
bool TMIOMedia::Load(TImageMIO& m, const fs::path& FileName, bool Avi) {
  QuietFfmpeg();
  m.Aborting = false;
  if (!m.fImageMView) return false;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, FileName.c_str(), nullptr, nullptr) < 0) {
    m.Aborting = true;
    m.DoFinishWork();
    return false;
  }
  // Ownership starts only here because avformat_open_input frees the context itself when it fails.
  FormatPtr fmt(raw);
  const AVCodec* codec = nullptr;
  int si = -1;
  CodecPtr dec;
  if (avformat_find_stream_info(fmt.get(), nullptr) >= 0)
    si = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (si >= 0 && codec) {
    dec.reset(avcodec_alloc_context3(codec));
    if (dec && (avcodec_parameters_to_context(dec.get(), fmt->streams[si]->codecpar) < 0 ||
                avcodec_open2(dec.get(), codec, nullptr) < 0))
      dec.reset();
  }
  AVStream* st = si >= 0 ? fmt->streams[si] : nullptr;
  AVRational rate = st ? st->avg_frame_rate : AVRational{0, 1};
  // The average rate may be unset; the stream's base rate is then the second choice.
  if (st && (rate.num <= 0 || rate.den <= 0)) rate = st->r_frame_rate;
  const bool timed = rate.num > 0 && rate.den > 0;
  if (!dec || !timed) {
    // No video, no decoder, or no frame rate to time the frames with.
    m.Aborting = true;
    // The file is closed before the second attempt opens it again. That attempt runs with Avi
    // false, so it cannot recurse further, and it makes the DoFinishWork call itself.
    fmt.reset();
    if (Avi) return m.LoadFromMediaFile(FileName);
    m.DoFinishWork();
    return false;
  }
  // Milliseconds per frame, fraction dropped: a rate of 30000/1001 gives 1000 * 1001 / 30000 =
  // 33.37, stored as 33.
  const int delay = int(std::trunc(1000.0 * rate.den / rate.num));
  // The count serves progress only, so an estimate will do. When the container states none, it
  // comes from the duration in AV_TIME_BASE units (microseconds): 2,000,000 at 25/1 gives 50
  // frames.
  int64_t frames = st->nb_frames;
  if (frames <= 0 && fmt->duration > 0)
    frames = int64_t(double(fmt->duration) / AV_TIME_BASE * rate.num / rate.den);
  const std::string name = FileName.string();
  const int type = Avi ? ioAVI : ioUnknown;
  {
    m.fImageMView->LockPaint();
    // Unlocks on every way out of the block, exceptions included, and so after Update but before
    // DoFinishWork.
    struct Unlock {
      TImageMView* v;
      ~Unlock() { v->UnlockPaint(); }
    } unlock{m.fImageMView};
    PacketPtr pkt(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    SwsPtr sws;
    int p = m.InsertPosition();
    int i = 0;
    bool draining = false, done = false;
    while (!done && !m.Aborting) {
      if (!draining) {
        const int r = av_read_frame(fmt.get(), pkt.get());
        // End of file and read errors are treated alike: the null packet puts the decoder in
        // draining mode, so that frames it still holds back come out.
        if (r < 0) {
          draining = true;
          avcodec_send_packet(dec.get(), nullptr);
        } else {
          // Packets of audio and other streams are dropped, but they need the unref below as well.
          if (pkt->stream_index == si) avcodec_send_packet(dec.get(), pkt.get());
          av_packet_unref(pkt.get());
        }
      }
      // One packet may yield no frame or several. Emptying the decoder until EAGAIN also
      // guarantees that it accepts the next packet.
      for (;;) {
        const int r = avcodec_receive_frame(dec.get(), frame.get());
        if (r == AVERROR(EAGAIN)) break;
        if (r < 0) {
          done = true;  // end of stream (or a decoder that gave up: the frames so far stay)
          break;
        }
        auto bitmap = std::make_unique<TIEBitmap>();
        const bool ok = FrameToBitmap(*frame, sws, *bitmap);
        av_frame_unref(frame.get());
        // Frames inserted before this failure stay in the grid, although the load returns false.
        if (!ok) {
          m.Aborting = true;
          done = true;
          break;
        }
        // The slot is inserted first, since the parameters and the bitmap are then addressed by
        // its index.
        m.fImageMView->InsertImage(p);
        TIOParamsVals& params = *m.GetParams(p);
        params.SetImageIndex(p);
        params.IsNativePixelFormat = m.NativePixelFormat;
        params.BitsPerSample = 8;
        params.SamplesPerPixel = 3;
        // The size is read before the bitmap is moved away by StoreImage.
        params.Width = bitmap->Width();
        params.Height = bitmap->Height();
        params.SetDpiX(IEGlobalSettings().DefaultDPIX);
        params.SetDpiY(IEGlobalSettings().DefaultDPIY);
        params.FileName = name;
        params.FileType = type;
        params.GIF_DelayTime = delay;
        params.FreeColorMap();
        m.StoreImage(p, std::move(bitmap), delay);
        ++p;
        ++i;
        // Capped at 99 because the frame count may be too low: with 50 expected, frame 25 reports
        // 50, and frame 60 still reports 99.
        if (frames > 0) m.ReportProgress(int(std::min<int64_t>(99, int64_t(i) * 100 / frames)));
      }
      // After the null packet there is no more input to give, so one pass over the decoder ends
      // the loop.
      if (draining && !done) done = true;
    }
    if (i == 0) m.Aborting = true;  // nothing could be decoded
    m.Update();
  }
  m.LastFilename = name;
  m.DoFinishWork();
  return !m.Aborting;
}

// The flag selects the file type recorded for each frame and whether a failed setup is tried again
// as a general media file.
bool TImageMIO::LoadFromFileAVI(const fs::path& FileName) { return TMIOMedia::Load(*this, FileName, true); }
bool TImageMIO::LoadFromMediaFile(const fs::path& FileName) { return TMIOMedia::Load(*this, FileName, false); }
bool TImageMIO::LoadMediaFrames(const fs::path& FileName, bool AviOnly) {
  return TMIOMedia::Load(*this, FileName, AviOnly);
}

// Writes the chosen images as frames of equal size and duration, both taken from the first one. An
// empty selection creates no file and is not flagged as an abort.
void TMIOMedia::SaveAvi(TImageMIO& m, const fs::path& FileName, const std::string& Codec, bool SelectedOnly) {
  QuietFfmpeg();
  m.Aborting = false;
  // Declared before the other guards, so it is destroyed last: DoFinishWork runs once the output
  // is closed and any leftover temporary file removed.
  struct Finish {
    TImageMIO& m;
    ~Finish() { m.DoFinishWork(); }
  } finish{m};
  const std::vector<int> idx = m.SaveIndexes(SelectedOnly);
  if (!m.fImageMView || idx.empty()) return;
  const int first = idx[0];
  if (!m.fImageMView->HasBitmap(first)) {
    m.Aborting = true;
    return;
  }
  const int W = m.fImageMView->GetBitmap(first).Width(), H = m.fImageMView->GetBitmap(first).Height();
  const std::string tag = Codec.empty() ? std::string("MJPG") : Codec;
  const AVCodecTag* const tags[] = {avformat_get_riff_video_tags(), nullptr};
  // Codec has to be a four-character code known to the RIFF table; any other length gives no codec
  // and aborts the save.
  AVCodecID id = tag.size() == 4 ? av_codec_get_id(tags, MKTAG(tag[0], tag[1], tag[2], tag[3])) : AV_CODEC_ID_NONE;
  // Uncompressed frames have no four-character code of their own in the RIFF table.
  if (tag == "DIB " || tag == "RGB ") id = AV_CODEC_ID_RAWVIDEO;
  const AVCodec* enc = id != AV_CODEC_ID_NONE ? avcodec_find_encoder(id) : nullptr;
  if (!enc || W <= 0 || H <= 0) {
    m.Aborting = true;
    return;
  }
  // At least 1, as the delay becomes a term of the time base and a zero would make it invalid.
  const int delay = std::max(1, m.fImageMView->ImageDelayTime(first));
  // Tested explicitly because a rename depends on the directory's permissions and would replace a
  // read-only file.
  if (IEIsReadOnlyFile(FileName)) {  // the user protected it
    m.Aborting = true;
    return;
  }

  const fs::path dir = FileName.has_parent_path() ? FileName.parent_path() : fs::path(".");
  // The temporary file sits in the target's directory, so the final rename stays within one file
  // system. mkstemp replaces the X characters in place.
  std::string tmpl = (dir / ("." + FileName.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(tmpl.data());
  if (fd < 0) throw EFCreateError("Cannot create file \"" + FileName.string() + "\". " + std::strerror(errno));
  // mkstemp creates the file with owner-only access; the mode of the file being replaced is
  // carried over, or 0644 is used for a new one.
  struct stat st {};
  ::fchmod(fd, ::stat(FileName.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644);
  ::close(fd);
  struct Temp {
    std::string p;
    bool keep = false;
    ~Temp() {
      if (!keep) ::unlink(p.c_str());
    }
  } temp{tmpl};

  AVFormatContext* rawOut = nullptr;
  // The format is named outright, since the temporary name has no .avi extension to guess it from.
  if (avformat_alloc_output_context2(&rawOut, nullptr, "avi", tmpl.c_str()) < 0 || !rawOut) {
    m.Aborting = true;
    return;
  }
  OutputPtr out(rawOut);
  AVStream* vs = avformat_new_stream(out.get(), nullptr);
  CodecPtr c(avcodec_alloc_context3(enc));
  if (!vs || !c) {
    m.Aborting = true;
    return;
  }
  // The encoder's first listed pixel format is used, or BGR24 when it publishes no list.
  AVPixelFormat pix = enc->pix_fmts ? enc->pix_fmts[0] : AV_PIX_FMT_BGR24;
  c->width = W;
  c->height = H;
  c->pix_fmt = pix;
  // One frame per delay of the first image.
  c->time_base = AVRational{delay, 1000};
  // The inverse of the time base: a delay of 40 ms gives 1000/40, or 25 frames per second.
  c->framerate = AVRational{1000, delay};
  c->gop_size = 12;
  if (id == AV_CODEC_ID_MJPEG) c->color_range = AVCOL_RANGE_JPEG;
  if (out->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // Parameters are copied after the encoder is opened, so that they include any header data it
  // generated.
  if (avcodec_open2(c.get(), enc, nullptr) < 0 || avcodec_parameters_from_context(vs->codecpar, c.get()) < 0 ||
      avio_open(&out->pb, tmpl.c_str(), AVIO_FLAG_WRITE) < 0) {
    m.Aborting = true;
    return;
  }
  // Only a request: writing the header may change the stream's time base, which is why drain
  // rescales each packet's timestamps.
  vs->time_base = c->time_base;
  if (avformat_write_header(out.get(), nullptr) < 0) {
    m.Aborting = true;
    return;
  }
  FramePtr frame(av_frame_alloc());
  PacketPtr pkt(av_packet_alloc());
  frame->format = pix;
  frame->width = W;
  frame->height = H;
  if (av_frame_get_buffer(frame.get(), 0) < 0) {
    m.Aborting = true;
    return;
  }
  SwsPtr sws;
  // Passes finished packets to the muxer until the encoder wants another frame or has ended.
  // Errors are reported through Aborting, which stops the image loop.
  auto drain = [&]() {
    for (;;) {
      const int r = avcodec_receive_packet(c.get(), pkt.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0) {
        m.Aborting = true;
        return;
      }
      av_packet_rescale_ts(pkt.get(), c->time_base, vs->time_base);
      pkt->stream_index = vs->index;
      if (av_interleaved_write_frame(out.get(), pkt.get()) < 0) m.Aborting = true;
    }
  };
  const int n = int(idx.size());
  TIEBitmap work;
  for (int k = 0; k < n && !m.Aborting; ++k) {
    const int i = idx[size_t(k)];
    if (!m.fImageMView->HasBitmap(i)) {
      m.Aborting = true;
      break;
    }
    // Every frame of an AVI has one size: other images are scaled to the first one's.
    CopyAndConvertFormat(m.fImageMView->GetBitmap(i), work, ie24RGB);
    sws.reset(sws_getCachedContext(sws.release(), work.Width(), work.Height(), AV_PIX_FMT_BGR24, W, H, pix,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr));
    // The encoder may still hold a reference to the previous frame's buffer; this call gives the
    // frame a fresh one in that case, so pending data is not overwritten.
    if (!sws || av_frame_make_writable(frame.get()) < 0) {
      m.Aborting = true;
      break;
    }
    const uint8_t* src[4] = {work.ScanLine(0), nullptr, nullptr, nullptr};
    const int srcStride[4] = {work.Rowlen(), 0, 0, 0};
    sws_scale(sws.get(), src, srcStride, 0, work.Height(), frame->data, frame->linesize);
    // Timestamps count in time base units, so with a 40 ms delay frame 3 is shown at 120 ms.
    frame->pts = k;
    if (avcodec_send_frame(c.get(), frame.get()) < 0) m.Aborting = true;
    else drain();
    m.ReportProgress(int(int64_t(k) * 100 / n));
  }
  if (!m.Aborting) {
    // A null frame flushes the encoder; the drain after it collects the packets it had delayed.
    avcodec_send_frame(c.get(), nullptr);
    drain();
  }
  // Called after an abort too, because it also releases the muxer's private data; the aborted file
  // is deleted anyway.
  if (av_write_trailer(out.get()) < 0) m.Aborting = true;
  out.reset();  // closes the file
  if (m.Aborting) return;
  std::error_code ec;
  // The target is replaced in one step, so a previous file stays intact until the new one is
  // complete. If this fails, the temporary file is removed by its guard.
  fs::rename(tmpl, FileName, ec);
  if (ec) m.Aborting = true;
  else temp.keep = true;
}

void TImageMIO::SaveToFileAVI(const fs::path& FileName, const std::string& Codec, bool SelectedOnly) {
  TMIOMedia::SaveAvi(*this, FileName, Codec, SelectedOnly);
}
