// The per-format load and save operations of the front end. Each one repeats itself on the
// worker in worker-thread mode, then runs the format's reader or writer inside the common
// frame with what that format adds to it (stream headers, resolution steps, page counts).
#include <cstring>
#include <filesystem>

#include "imageio/imageio.h"
#include "imageio/params.h"
#include "platform/exceptions.h"
#include "platform/settings.h"
#include "platform/streams.h"

namespace fs = std::filesystem;

namespace {

using TOpsReader = void (*)(TStream&, TIEBitmap&, TIOParamsVals&, TProgressRec&, std::unique_ptr<TIEMask>&);
using TOpsWriter = void (*)(TStream&, TIEBitmap&, TIOParamsVals&, TProgressRec&);

// The installed module's reader and writer of a file type; null (the load or save then fails
// with Aborting and creates nothing) when no module handles it.
TOpsReader ReaderOf(TIOFileType t) {
  const TIEFormatModule* m = FormatModule(t);
  return m ? m->Read : nullptr;
}
TOpsWriter WriterOf(TIOFileType t) {
  const TIEFormatModule* m = FormatModule(t);
  return m ? m->Write : nullptr;
}
// Null both without a raw module and with one that has no embedded-JPEG reader; R then turns it
// into an empty reader and LoadJpegFromFileCRW fails.
TOpsReader CrwJpegReader() {
  const TIEFormatModule* m = FormatModule(ioRAW);
  return m ? m->ReadEmbeddedJpeg : nullptr;
}
// The TIFF page reader that also gives the page count; a build without it fails the load.
int ReadTiffCounting(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, std::unique_ptr<TIEMask>& m) {
  const TIEFormatModule* t = FormatModule(ioTIFF);
  if (!t || !t->Pages.ReadPageCounting) {
    // The 0 below could pass for a page count, so the failure travels in Aborting, which the TIFF
    // loads turn into -1.
    pr.Aborting = true;
    return 0;
  }
  return t->Pages.ReadPageCounting(s, b, p, pr, m);
}
// Besides giving the decoder, a null result is how AfterGifLoad tells that no GIF could have been
// read.
TGifFrameDecoder GifDecoder() {
  const TIEFormatModule* m = FormatModule(ioGIF);
  return m ? m->Pages.GifFrame : nullptr;
}

// std::function of a null pointer is empty: the frame then fails the operation.
TImageIO::TFrameReader R(TOpsReader r) { return r ? TImageIO::TFrameReader(r) : TImageIO::TFrameReader(); }
TImageIO::TFrameWriter W(TOpsWriter w) { return w ? TImageIO::TFrameWriter(w) : TImageIO::TFrameWriter(); }

// Which resolution steps follow the reader: default DPI, the optional adjustment, the view's DPI.
constexpr TImageIO::TLoadOptions Steps(bool d, bool a, bool s, int buffer = 0) {
  TImageIO::TLoadOptions o;
  o.DefaultDpi = d;
  o.AdjustDpi = a;
  o.SyncDpi = s;
  o.BufferSize = buffer;
  return o;
}
// The letters name the steps that are switched on, in the order of the arguments of Steps: kDA,
// for one, leaves the view's DPI alone. All four keep the buffer size at 0.
constexpr TImageIO::TLoadOptions kDAS = Steps(true, true, true);
constexpr TImageIO::TLoadOptions kDA = Steps(true, true, false);
constexpr TImageIO::TLoadOptions kD = Steps(true, false, false);
constexpr TImageIO::TLoadOptions kNone = Steps(false, false, false);

// One bit per pixel format, to be joined with | into the set PrepareBitmap accepts: a format
// numbered 3 gives 8. The number must stay below 32, the width of the shifted value.
constexpr uint32_t Bit(TIEPixelFormat f) { return 1u << unsigned(f); }

}  // namespace

// The boring shapes, so that each format's line says only what differs.
#define IE_LOAD_FILE(Name, Type, Opts, Reader)                                                \
  bool TImageIO::Name(const fs::path& FileName) {                                             \
    if (QueueAsyncCall(ieLoadSaveFileRetBool, [this, FileName] { Name(FileName); })) return true; \
    return LoadFileFrame(FileName, Type, Opts, Reader);                                       \
  }
// A queued load keeps only the stream's address, so the caller must keep the stream alive until
// the worker is done, while the file form copies the name. A true from the queued call means
// accepted, not loaded. Reader is expanded after the queue check, so the module is looked up when
// the load really runs.
#define IE_LOAD_STREAM(Name, Type, Opts, Reader)                                             \
  bool TImageIO::Name(TStream& Stream) {                                                     \
    if (QueueAsyncCall(ieLoadSaveStreamRetBool, [this, s = &Stream] { Name(*s); })) return true; \
    return LoadStreamFrame(Stream, Type, Opts, Reader);                                      \
  }
// Conv tells the frame whether to convert the pixels before the writer gets them. Like Writer, it
// is an expression expanded after the queue check, so a test of the bitmap in it sees the bitmap
// at the time of the save.
#define IE_SAVE_FILE(Name, Type, Conv, Writer)                                          \
  void TImageIO::Name(const fs::path& FileName) {                                       \
    if (QueueAsyncCall(ieLoadSaveFile, [this, FileName] { Name(FileName); })) return;   \
    SaveFileFrame(FileName, Type, Conv, Writer);                                        \
  }
// As with stream loads, the queued call holds a pointer, and the stream has to outlive the
// worker's save.
#define IE_SAVE_STREAM(Name, Type, Conv, Writer)                                         \
  void TImageIO::Name(TStream& Stream) {                                                 \
    if (QueueAsyncCall(ieLoadSaveStream, [this, s = &Stream] { Name(*s); })) return;     \
    SaveStreamFrame(Stream, Type, Conv, Writer);                                         \
  }

// ---- TIFF ----------------------------------------------------------------------------------

int TImageIO::LoadFromFileTIFF(const fs::path& FileName) {
  // A queued call also answers -1, the value of a failed load, and the count the worker gets later
  // is dropped by the lambda. In worker-thread mode the result therefore says nothing about the
  // file.
  if (QueueAsyncCall(ieLoadSaveFileRetInt, [this, FileName] { LoadFromFileTIFF(FileName); })) return -1;
  int pages = 0;
  // The frame is asked for a buffer of 8192 here; the stream form passes none and puts its own
  // buffered reader over the stream.
  LoadFileFrame(FileName, ioTIFF, Steps(true, true, true, 8192),
                [&pages](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, std::unique_ptr<TIEMask>& m) {
                  pages = ReadTiffCounting(s, b, p, pr, m);
                });
  // Aborting wins over the count: pages counted before a failure are not reported.
  return Aborting ? -1 : pages;
}

int TImageIO::LoadFromStreamTIFF(TStream& Stream) {
  if (QueueAsyncCall(ieLoadSaveStreamRetInt, [this, s = &Stream] { LoadFromStreamTIFF(*s); })) return -1;
  int pages = 0;
  const bool headers = StreamHeaders;
  LoadStreamFrame(Stream, ioTIFF, kDAS,
                  [&pages, headers](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr,
                                    std::unique_ptr<TIEMask>& m) {
                    // Taken before the buffered reader exists, because that one may read ahead and
                    // s.Position() would then no longer tell where the picture began.
                    const int64_t start = s.Position();
                    // Stays -1 when no header is read, which turns off the seek at the end.
                    int64_t len = -1;
                    {
                      // The inner braces end the buffered reader before s is positioned, so that
                      // the SetPosition after them has the last word.
                      TIEBufferedReadStream bs(s, 8192, IEGlobalSettings().UseRelativeStreams);
                      if (headers && !ReadStreamHeader(bs, "TIFF", len)) {
                        pr.Aborting = true;
                        return;
                      }
                      // Offsets count from the TIFF's own start, after the header when there is one.
                      pages = ReadTiffCounting(bs, b, p, pr, m);
                    }
                    // Leaves the stream just past the picture, wherever the reader stopped, so
                    // that the next item can be read. With start 100 and len 5000 that is 5100
                    // plus the header size.
                    if (len >= 0) s.SetPosition(start + IEStreamHeaderSize + len);
                  });
  return Aborting ? -1 : pages;
}

// ---- GIF -----------------------------------------------------------------------------------

namespace {
// The reader writes the count through the captured reference, so frames must live until the frame
// call returns; both callers use a local. Without a decoder the reader is empty and frames keeps
// its 0.
TImageIO::TFrameReader GifReader(int& frames) {
  TGifFrameDecoder decode = GifDecoder();
  if (!decode) return {};
  return [&frames, decode](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, std::unique_ptr<TIEMask>&) {
    frames = ComposeGifFrames(s, b, p, pr, decode);
  };
}
}  // namespace

// Both GIF loads call this whatever their outcome, so the background is taken from the parameters
// after a failed load too. The transparent colour goes before the GIF's background colour when the
// flag is set.
void TImageIO::AfterGifLoad() {
  if (!GifDecoder()) return;
  fBackground = fParams->GIF_FlagTranspColor ? fParams->GIF_TranspColor : fParams->GIF_Background;
  // This holds for the file form as well: after a GIF load the parameters carry no file name.
  fParams->FileName.clear();
}

int TImageIO::LoadFromFileGIF(const fs::path& FileName) {
  if (QueueAsyncCall(ieLoadSaveFileRetInt, [this, FileName] { LoadFromFileGIF(FileName); })) return -1;
  int frames = 0;
  LoadFileFrame(FileName, ioGIF, kDA, GifReader(frames));
  AfterGifLoad();
  // The file form reports the frames found even when a later one was damaged.
  return frames;
}

int TImageIO::LoadFromStreamGIF(TStream& Stream) {
  if (QueueAsyncCall(ieLoadSaveStreamRetInt, [this, s = &Stream] { LoadFromStreamGIF(*s); })) return -1;
  int frames = 0;
  LoadStreamFrame(Stream, ioGIF, kDA, GifReader(frames));
  AfterGifLoad();
  // Stricter than the file form: if Aborting is set after 3 frames were found, the file form
  // returns 3 and this one -1.
  return Aborting ? -1 : frames;
}

IE_SAVE_FILE(SaveToFileGIF, ioGIF, false, W(WriterOf(ioGIF)))
IE_SAVE_STREAM(SaveToStreamGIF, ioGIF, false, W(WriterOf(ioGIF)))

int TImageIO::InsertToFileGIF(const fs::path& FileName) {
  if (QueueAsyncCall(ieLoadSaveFileRetInt, [this, FileName] { InsertToFileGIF(FileName); })) return -1;
  // Without the GIF module there is no frame scanner: the file is left alone.
  Aborting = true;
  // Stays 0 when nothing could be inserted, so a direct call returns 0 with Aborting set on
  // failure, and -1 is kept for the queued call.
  int frames = 0;
  const TIEFormatModule* m = FormatModule(ioGIF);
  // The tests run from left to right: the picture is prepared only when a module can insert it,
  // and the bitmap is looked at only after PrepareBitmap has succeeded.
  if (m && m->InsertPage && PrepareBitmap() && IEBitmap() && !IEBitmap()->IsEmpty()) {
    // Cleared before the module runs, since the progress record reports through this flag and a
    // set one would read as a cancelled operation.
    Aborting = false;
    TProgressRec pr = MakeProgress();
    frames = m->InsertPage(FileName, *IEBitmap(), Params(), pr);
    // A negative result is the module's sign of failure; it becomes Aborting and a count of 0.
    if (frames < 0) {
      Aborting = true;
      frames = 0;
    }
  }
  // Reached both when the frame went in and when it was refused.
  DoFinishWork();
  return frames;
}

// Does its work through InsertToFileGIF and so has the same results: -1 when queued, 0 with
// Aborting set on failure, otherwise the number InsertPage gave.
int TImageIO::ReplaceFileGIF(const fs::path& FileName) {
  if (QueueAsyncCall(ieLoadSaveFileRetInt, [this, FileName] { ReplaceFileGIF(FileName); })) return -1;
  return InsertToFileGIF(FileName);
}

// A free function with no component behind it: it is not queued, sets no Aborting and gives no
// finish notice. A missing module and an exception from the module both come back as 0.
int DeleteGifFrameInFile(const fs::path& FileName, int Index) {
  const TIEFormatModule* m = FormatModule(ioGIF);
  if (!m || !m->DeletePage) return 0;
  try {
    return m->DeletePage(FileName, Index);
  } catch (...) {
    return 0;
  }
}

// ---- PCX -----------------------------------------------------------------------------------

IE_LOAD_FILE(LoadFromFilePCX, ioPCX, kDAS, R(ReaderOf(ioPCX)))

bool TImageIO::LoadFromStreamPCX(TStream& Stream) {
  if (QueueAsyncCall(ieLoadSaveStreamRetBool, [this, s = &Stream] { LoadFromStreamPCX(*s); })) return true;
  if (!StreamHeaders) return LoadStreamFrame(Stream, ioPCX, kDAS, R(ReaderOf(ioPCX)));
  return LoadStreamFrame(Stream, ioPCX, kDAS,
                         [](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, std::unique_ptr<TIEMask>& m) {
                           const int64_t start = s.Position();
                           uint8_t h[IEStreamHeaderSize] = {};
                           // Three letters are compared because both header forms, PCX2 and the
                           // older one, begin with them. A stream too short for a whole header is
                           // refused even if the letters match.
                           if (s.Read(h, IEStreamHeaderSize) != IEStreamHeaderSize || std::memcmp(h, "PCX", 3) != 0) {
                             pr.Aborting = true;
                             return;
                           }
                           // Back to the start, because ReadStreamHeader reads the header again
                           // from its first byte.
                           s.SetPosition(start);
                           int64_t len = -1;
                           // In the older form the picture follows directly after 4 bytes: with
                           // start 200 the reader begins at 204.
                           if (!ReadStreamHeader(s, "PCX2", len)) s.SetPosition(start + 4);  // the older 4-byte form
                           // The frame can't notice a missing module here, since the lambda it was
                           // given is not empty; hence the test before the call.
                           if (!ReaderOf(ioPCX)) {
                             pr.Aborting = true;
                             return;
                           }
                           ReaderOf(ioPCX)(s, b, p, pr, m);
                           // With a length from the header the stream ends up behind the whole
                           // picture, even if the reader stopped early or read past it.
                           if (len >= 0) s.SetPosition(start + IEStreamHeaderSize + len);
                         });
}

IE_SAVE_FILE(SaveToFilePCX, ioPCX, true, W(WriterOf(ioPCX)))

void TImageIO::SaveToStreamPCX(TStream& Stream) {
  if (QueueAsyncCall(ieLoadSaveStream, [this, s = &Stream] { SaveToStreamPCX(*s); })) return;
  // The writer is tested before the lambda is built. Without a module the frame gets an empty
  // writer and fails, instead of a lambda that would already have put header bytes into the
  // stream.
  if (!StreamHeaders || !WriterOf(ioPCX)) return SaveStreamFrame(Stream, ioPCX, true, W(WriterOf(ioPCX)));
  SaveStreamFrame(Stream, ioPCX, true, [](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) {
    const int64_t start = s.Position();
    const uint8_t zero[IEStreamHeaderSize] = {};
    // Holds the header's place, as the picture's length is known only after it is written.
    // WriteStreamHeader gets the start position to fill the place in.
    if (!SafeStreamWrite(s, pr.Aborting, zero, IEStreamHeaderSize)) return;
    WriterOf(ioPCX)(s, b, p, pr);
    // After an abort the zeros stay, so a partial picture does not carry a valid PCX2 mark.
    if (!pr.Aborting) WriteStreamHeader(s, "PCX2", start);
  });
}

// ---- the further raster formats --------------------------------------------------------------

IE_LOAD_FILE(LoadFromFileBMP, ioBMP, kDAS, R(ReaderOf(ioBMP)))
IE_LOAD_STREAM(LoadFromStreamBMP, ioBMP, kDAS, R(ReaderOf(ioBMP)))
IE_SAVE_FILE(SaveToFileBMP, ioBMP, false, W(WriterOf(ioBMP)))
IE_SAVE_STREAM(SaveToStreamBMP, ioBMP, false, W(WriterOf(ioBMP)))

IE_LOAD_FILE(LoadFromFileICO, ioICO, kDAS, R(ReaderOf(ioICO)))
IE_LOAD_STREAM(LoadFromStreamICO, ioICO, kDAS, R(ReaderOf(ioICO)))
IE_SAVE_FILE(SaveToFileICO, ioICO, true, W(WriterOf(ioICO)))
IE_SAVE_STREAM(SaveToStreamICO, ioICO, true, W(WriterOf(ioICO)))

IE_LOAD_FILE(LoadFromFileCUR, ioCUR, kDAS, R(ReaderOf(ioCUR)))
IE_LOAD_STREAM(LoadFromStreamCUR, ioCUR, kDAS, R(ReaderOf(ioCUR)))

bool TImageIO::LoadFromFilePNG(const fs::path& FileName) {
  if (QueueAsyncCall(ieLoadSaveFileRetBool, [this, FileName] { LoadFromFilePNG(FileName); })) return true;
  // A file without a background chunk keeps the component's background.
  fParams->PNG_Background = fBackground;
  const bool ok = LoadFileFrame(FileName, ioPNG, kDAS, R(ReaderOf(ioPNG)));
  // The parameters served as carrier: the background went in before the load and comes back here,
  // changed if the reader found one. A failed load leaves the component's background as it was.
  if (ok) fBackground = fParams->PNG_Background;
  return ok;
}

bool TImageIO::LoadFromStreamPNG(TStream& Stream) {
  if (QueueAsyncCall(ieLoadSaveStreamRetBool, [this, s = &Stream] { LoadFromStreamPNG(*s); })) return true;
  const bool ok = LoadStreamFrame(Stream, ioPNG, kDAS, R(ReaderOf(ioPNG)));
  if (ok) fBackground = fParams->PNG_Background;
  return ok;
}

IE_SAVE_FILE(SaveToFilePNG, ioPNG, false, W(WriterOf(ioPNG)))
IE_SAVE_STREAM(SaveToStreamPNG, ioPNG, false, W(WriterOf(ioPNG)))

IE_LOAD_FILE(LoadFromFileTGA, ioTGA, kDAS, R(ReaderOf(ioTGA)))
IE_LOAD_STREAM(LoadFromStreamTGA, ioTGA, kDA, R(ReaderOf(ioTGA)))
IE_SAVE_FILE(SaveToFileTGA, ioTGA, true, W(WriterOf(ioTGA)))
IE_SAVE_STREAM(SaveToStreamTGA, ioTGA, true, W(WriterOf(ioTGA)))

IE_LOAD_FILE(LoadFromFilePXM, ioPXM, kDA, R(ReaderOf(ioPXM)))
IE_LOAD_STREAM(LoadFromStreamPXM, ioPXM, kDA, R(ReaderOf(ioPXM)))
// The file form keeps 48-bit pixels, which the format can store; both keep 16-bit grey.
void TImageIO::SaveToFilePXM(const fs::path& FileName) {
  if (QueueAsyncCall(ieLoadSaveFile, [this, FileName] { SaveToFilePXM(FileName); })) return;
  // True, for conversion, for a bitmap in any other format, such as 24-bit RGB; false for 48-bit
  // RGB, 16-bit grey and when there is no bitmap, which the test checks first to avoid a null
  // access.
  SaveFileFrame(FileName, ioPXM,
                fIEBitmap && fIEBitmap->PixelFormat() != ie48RGB && fIEBitmap->PixelFormat() != ie16g,
                W(WriterOf(ioPXM)));
}
// There is no exception for 48-bit RGB in the stream form, so such a picture is handed to the
// frame with conversion on.
IE_SAVE_STREAM(SaveToStreamPXM, ioPXM, fIEBitmap && fIEBitmap->PixelFormat() != ie16g, W(WriterOf(ioPXM)))

IE_LOAD_FILE(LoadFromFileJP2, ioJP2, kDAS, R(ReaderOf(ioJP2)))
IE_LOAD_STREAM(LoadFromStreamJP2, ioJP2, kDAS, R(ReaderOf(ioJP2)))
IE_LOAD_FILE(LoadFromFileJ2K, ioJ2K, kDAS, R(ReaderOf(ioJ2K)))
IE_LOAD_STREAM(LoadFromStreamJ2K, ioJ2K, kDAS, R(ReaderOf(ioJ2K)))

namespace {
// JPEG 2000 takes grey, 16-bit grey, black-and-white and RGB only; an image that cannot become
// one of these fails the save instead of writing nothing silently.
bool PrepareForJpeg2000(TImageIO& io) {
  // The mask lists the accepted formats; PrepareBitmap returns true only when the bitmap can be
  // used for the save.
  if (io.PrepareBitmap(Bit(ie1g) | Bit(ie8g) | Bit(ie16g) | Bit(ie24RGB))) return true;
  io.Aborting = true;
  // The save frame is not entered on this path, so the finish step is run here.
  io.DoFinishWork();
  return false;
}
}  // namespace

void TImageIO::SaveToFileJP2(const fs::path& FileName) {
  if (QueueAsyncCall(ieLoadSaveFile, [this, FileName] { SaveToFileJP2(FileName); })) return;
  // Preparation comes after the queue check, in the same run as the save, because it may change
  // the bitmap. The frame is then told not to convert, which keeps grey and 16-bit grey pictures
  // in their format.
  if (PrepareForJpeg2000(*this)) SaveFileFrame(FileName, ioJP2, false, W(WriterOf(ioJP2)));
}
void TImageIO::SaveToStreamJP2(TStream& Stream) {
  if (QueueAsyncCall(ieLoadSaveStream, [this, s = &Stream] { SaveToStreamJP2(*s); })) return;
  if (PrepareForJpeg2000(*this)) SaveStreamFrame(Stream, ioJP2, false, W(WriterOf(ioJP2)));
}
void TImageIO::SaveToFileJ2K(const fs::path& FileName) {
  if (QueueAsyncCall(ieLoadSaveFile, [this, FileName] { SaveToFileJ2K(FileName); })) return;
  if (PrepareForJpeg2000(*this)) SaveFileFrame(FileName, ioJ2K, false, W(WriterOf(ioJ2K)));
}
void TImageIO::SaveToStreamJ2K(TStream& Stream) {
  if (QueueAsyncCall(ieLoadSaveStream, [this, s = &Stream] { SaveToStreamJ2K(*s); })) return;
  if (PrepareForJpeg2000(*this)) SaveStreamFrame(Stream, ioJ2K, false, W(WriterOf(ioJ2K)));
}

// Only the default DPI step runs for WBMP; neither the adjustment nor the view's DPI follows the
// reader.
IE_LOAD_FILE(LoadFromFileWBMP, ioWBMP, kD, R(ReaderOf(ioWBMP)))
IE_LOAD_STREAM(LoadFromStreamWBMP, ioWBMP, kD, R(ReaderOf(ioWBMP)))
IE_SAVE_FILE(SaveToFileWBMP, ioWBMP, true, W(WriterOf(ioWBMP)))
IE_SAVE_STREAM(SaveToStreamWBMP, ioWBMP, true, W(WriterOf(ioWBMP)))

IE_LOAD_FILE(LoadFromFileDCX, ioDCX, kDAS, R(ReaderOf(ioDCX)))
IE_LOAD_STREAM(LoadFromStreamDCX, ioDCX, kDAS, R(ReaderOf(ioDCX)))
IE_SAVE_FILE(SaveToFileDCX, ioDCX, false, W(WriterOf(ioDCX)))

void TImageIO::SaveToStreamDCX(TStream& Stream) {
  if (QueueAsyncCall(ieLoadSaveStream, [this, s = &Stream] { SaveToStreamDCX(*s); })) return;
  // The stream is emptied only when there is a writer to fill it again.
  SaveStreamFrame(Stream, ioDCX, false,
                  WriterOf(ioDCX) ? TFrameWriter([](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) {
                    // The whole stream is replaced, including data before the current position:
                    // one that held 500 bytes and stood at 500 starts again at 0. A DCX can
                    // therefore not be appended to other data, and the position is reset because
                    // it may lie past the new end.
                    s.SetSize(0);
                    s.SetPosition(0);
                    WriterOf(ioDCX)(s, b, p, pr);
                  })
                            : TFrameWriter());
}

void TImageIO::InsertToFileDCX(const fs::path& FileName) {
  if (QueueAsyncCall(ieLoadSaveFile, [this, FileName] { InsertToFileDCX(FileName); })) return;
  // Without the DCX module the file is left alone.
  Aborting = true;
  const TIEFormatModule* m = FormatModule(ioDCX);
  if (m && m->InsertPage && PrepareBitmap() && IEBitmap() && !IEBitmap()->IsEmpty()) {
    Aborting = false;
    TProgressRec pr = MakeProgress();
    // Only the sign of the result counts. The method returns nothing, so Aborting is how a caller
    // learns that the page was not added.
    if (m->InsertPage(FileName, *IEBitmap(), Params(), pr) < 0) Aborting = true;
  }
  DoFinishWork();
}

bool TImageIO::LoadFromFileRAW(const fs::path& FileName) {
  if (QueueAsyncCall(ieLoadSaveFileRetBool, [this, FileName] { LoadFromFileRAW(FileName); })) return true;
  // A program may have put another reader on the camera-raw extension.
  const TIOFileType t = FileTypeByExtension("RAW");
  // A type of 0 for the extension is treated like ioRAW and stays with the raw module.
  if (t != ioRAW && t != 0) {
    // The stream is a local, which works because the queue check above has already settled that
    // the load is done within this call. Inside this block its name hides the fs namespace alias.
    TIEWideFileStream fs(FileName, fmOpenRead | fmShareDenyWrite);
    return LoadFromStreamFormat(fs, t);
  }
  return LoadFileFrame(FileName, ioRAW, kDAS, R(ReaderOf(ioRAW)));
}

bool TImageIO::LoadFromStreamRAW(TStream& Stream) {
  if (QueueAsyncCall(ieLoadSaveStreamRetBool, [this, s = &Stream] { LoadFromStreamRAW(*s); })) return true;
  const TIOFileType t = FileTypeByExtension("RAW");
  if (t != ioRAW && t != 0) return LoadFromStreamFormat(Stream, t);
  return LoadStreamFrame(Stream, ioRAW, kDAS, R(ReaderOf(ioRAW)));
}

// There is no queue check here: the embedded picture is read on the calling thread even in
// worker-thread mode, and the resolution steps are all off.
bool TImageIO::LoadJpegFromFileCRW(const fs::path& FileName) {
  if (FileName.empty()) {
    Aborting = true;
    return false;
  }
  return LoadFileFrame(FileName, ioRAW, kNone, R(CrwJpegReader()));
}

bool TImageIO::LoadFromFileBMPRAW(const fs::path& FileName) {
  if (QueueAsyncCall(ieLoadSaveFileRetBool, [this, FileName] { LoadFromFileBMPRAW(FileName); })) return true;
  // An empty name fails here, before the frame is entered and tries to open a file.
  if (FileName.empty()) {
    Aborting = true;
    return false;
  }
  return LoadFileFrame(FileName, ioBMPRAW, kNone, R(ReaderOf(ioBMPRAW)));
}
IE_LOAD_STREAM(LoadFromStreamBMPRAW, ioBMPRAW, kNone, R(ReaderOf(ioBMPRAW)))

void TImageIO::SaveToFileBMPRAW(const fs::path& FileName) {
  if (QueueAsyncCall(ieLoadSaveFile, [this, FileName] { SaveToFileBMPRAW(FileName); })) return;
  // An empty name makes the save do nothing, and Aborting keeps its earlier value; the load above
  // sets it in the same case.
  if (FileName.empty()) return;
  SaveFileFrame(FileName, ioBMPRAW, false, W(WriterOf(ioBMPRAW)));
}
IE_SAVE_STREAM(SaveToStreamBMPRAW, ioBMPRAW, false, W(WriterOf(ioBMPRAW)))

IE_LOAD_FILE(LoadFromFilePSD, ioPSD, kDAS, LayeredReader(ioPSD))
IE_LOAD_STREAM(LoadFromStreamPSD, ioPSD, kDAS, LayeredReader(ioPSD))

void TImageIO::SaveToFilePSD(const fs::path& FileName) {
  if (QueueAsyncCall(ieLoadSaveFile, [this, FileName] { SaveToFilePSD(FileName); })) return;
  // Set at each file save, over whatever the program had chosen, and before the frame runs so that
  // the writer sees it. The extension is compared in lower case: "scan.PSB" gives true, "scan.psd"
  // false. The stream form has no name to go by and keeps the flag as it stands.
  fParams->PSD_LargeDocumentFormat = IEExtractFileExtLower(FileName) == ".psb";
  SaveFileFrame(FileName, ioPSD, false, LayeredWriter(ioPSD));
}
IE_SAVE_STREAM(SaveToStreamPSD, ioPSD, false, LayeredWriter(ioPSD))

IE_LOAD_FILE(LoadFromFileLYR, ioLYR, kD, LayeredReader(ioLYR))
IE_LOAD_STREAM(LoadFromStreamLYR, ioLYR, kD, LayeredReader(ioLYR))
IE_SAVE_FILE(SaveToFileLYR, ioLYR, false, LayeredWriter(ioLYR))
IE_SAVE_STREAM(SaveToStreamLYR, ioLYR, false, LayeredWriter(ioLYR))

IE_LOAD_FILE(LoadFromFileDICOM, ioDICOM, kNone, R(ReaderOf(ioDICOM)))
IE_LOAD_STREAM(LoadFromStreamDICOM, ioDICOM, kNone, R(ReaderOf(ioDICOM)))

namespace {
// One frame; the pixel format decides the sample layout, and the writer has no other.
void WriteDicomFrame(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) {
  switch (b.PixelFormat()) {
    case ie1g: p.BitsPerSample = 1; p.SamplesPerPixel = 1; break;
    case ie8g: p.BitsPerSample = 8; p.SamplesPerPixel = 1; break;
    case ie16g: p.BitsPerSample = 16; p.SamplesPerPixel = 1; break;
    // One sample kept: the record says the source was grey, and the writer stores a grey
    // picture as such.
    case ie24RGB: p.BitsPerSample = 8; p.SamplesPerPixel = p.SamplesPerPixel == 1 ? 1 : 3; break;
    // Thrown before the parameters' size is changed or the writer is called. The frame does not
    // convert for DICOM, so a bitmap in another format arrives here as it is.
    default: throw EIEException("DICOM saving: unsupported pixel format");
  }
  // The size comes from the bitmap, so values left in the parameters by an earlier load can't
  // disagree with the pixels written.
  p.Width = b.Width();
  p.Height = b.Height();
  // WriteDicomFrame is given to the frame directly and is never empty, so a missing module has to
  // be caught here. The format test comes first: an unsupported format throws with or without a
  // module.
  if (!WriterOf(ioDICOM)) {
    pr.Aborting = true;
    return;
  }
  WriterOf(ioDICOM)(s, b, p, pr);
}
}  // namespace

IE_SAVE_FILE(SaveToFileDICOM, ioDICOM, false, WriteDicomFrame)
IE_SAVE_STREAM(SaveToStreamDICOM, ioDICOM, false, WriteDicomFrame)

IE_LOAD_FILE(LoadFromFileHDP, ioHDP, kDAS, R(ReaderOf(ioHDP)))
IE_LOAD_STREAM(LoadFromStreamHDP, ioHDP, kDAS, R(ReaderOf(ioHDP)))
IE_SAVE_FILE(SaveToFileHDP, ioHDP, false, W(WriterOf(ioHDP)))
IE_SAVE_STREAM(SaveToStreamHDP, ioHDP, false, W(WriterOf(ioHDP)))

// ---- vector-object and layer files ---------------------------------------------------------

bool TImageIO::LoadVectorFile(const fs::path&, int FileType) {
  // The requested type is recorded even though the load then fails, so the parameters show ioIEV
  // or ioALL afterwards. The path is not used and no file is opened.
  fParams->FileType = FileType;
  Aborting = true;
  DoFinishWork();
  return false;
}

bool TImageIO::LoadVectorStream(TStream&, int FileType) {
  // The same result as the file form, with the stream left at its position and no finish step run.
  fParams->FileType = FileType;
  Aborting = true;
  return false;
}
