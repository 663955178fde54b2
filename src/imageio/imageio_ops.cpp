// The per-format load and save operations of the front end. Each one repeats itself on the
// worker in worker-thread mode, then runs the format's reader or writer inside the common
// frame with what that format adds to it (stream headers, resolution steps, page counts).
#include <cstring>
#include <filesystem>

#include "imageio/imageio.h"
#include "imageio/jpeg.h"
#include "imageio/params.h"
#include "imageio/tiff.h"
#include "imageio/tiff_write.h"
#include "platform/exceptions.h"
#include "platform/settings.h"
#include "platform/streams.h"

namespace fs = std::filesystem;

namespace {

using TOpsReader = void (*)(TStream&, TIEBitmap&, TIOParamsVals&, TProgressRec&, std::unique_ptr<TIEMask>&);
using TOpsWriter = void (*)(TStream&, TIEBitmap&, TIOParamsVals&, TProgressRec&);

// Readers and writers of the formats whose modules come later. A slot stays null (the load or
// save fails with Aborting and creates nothing) until its module lands and plugs in here.
constexpr TGifFrameDecoder kDecodeGif = nullptr;
// JP2 and J2K loads share kReadJpeg2000, though their saves use two separate writers. The PCX and
// DICOM slots are also tested by hand inside wrappers further down, because a wrapper around a
// null slot is itself a non-empty function.
constexpr TOpsReader kReadPcx = nullptr, kReadBmp = nullptr, kReadIco = nullptr, kReadCur = nullptr,
                     kReadPng = nullptr, kReadTga = nullptr, kReadPxm = nullptr, kReadJpeg2000 = nullptr,
                     kReadWbmp = nullptr, kReadDcx = nullptr, kReadCameraRaw = nullptr, kReadRawBitmap = nullptr,
                     kReadPsd = nullptr, kReadDicom = nullptr, kReadHdPhoto = nullptr, kReadCrwJpeg = nullptr;
constexpr TOpsWriter kWriteGif = nullptr, kWritePcx = nullptr, kWriteBmp = nullptr, kWriteIco = nullptr,
                     kWritePng = nullptr, kWriteTga = nullptr, kWritePxm = nullptr, kWriteJp2 = nullptr,
                     kWriteJ2k = nullptr, kWriteWbmp = nullptr, kWriteDcx = nullptr, kWriteRawBitmap = nullptr,
                     kWritePsd = nullptr, kWriteDicom = nullptr, kWriteHdPhoto = nullptr;

// std::function of a null pointer is empty: the frame then fails the operation.
TImageIO::TFrameReader R(TOpsReader r) { return r ? TImageIO::TFrameReader(r) : TImageIO::TFrameReader(); }
// Both branches must have one type for the conditional operator, hence the explicit empty
// TFrameWriter instead of a bare null.
TImageIO::TFrameWriter W(TOpsWriter w) { return w ? TImageIO::TFrameWriter(w) : TImageIO::TFrameWriter(); }

// Which resolution steps follow the reader: default DPI, the optional adjustment, the view's DPI.
TImageIO::TLoadOptions Steps(bool d, bool a, bool s, int buffer = 0) {
  // Fields not assigned below keep the defaults that TLoadOptions gives them.
  TImageIO::TLoadOptions o;
  o.DefaultDpi = d;
  o.AdjustDpi = a;
  o.SyncDpi = s;
  // Zero unless the caller asks otherwise; the TIFF file load passes 8192 here because its reader,
  // unlike the stream form's, adds no buffering of its own.
  o.BufferSize = buffer;
  return o;
}
// The letters give the steps that are switched on, in the order of the parameters of Steps. A
// format picks one of these four sets, and kNone leaves the resolution to the reader alone.
const TImageIO::TLoadOptions kDAS = Steps(true, true, true);
const TImageIO::TLoadOptions kDA = Steps(true, true, false);
const TImageIO::TLoadOptions kD = Steps(true, false, false);
const TImageIO::TLoadOptions kNone = Steps(false, false, false);

// Turns a pixel format into one bit of a set, so that several can be joined with |: a format
// numbered 3 gives 8. The number has to stay below 32, or the shift is undefined.
constexpr uint32_t Bit(TIEPixelFormat f) { return 1u << unsigned(f); }

}  // namespace

// The boring shapes, so that each format's line says only what differs.
#define IE_LOAD_FILE(Name, Type, Opts, Reader)                                                \
  bool TImageIO::Name(const fs::path& FileName) {                                             \
    if (QueueAsyncCall(ieLoadSaveFileRetBool, [this, FileName] { Name(FileName); })) return true; \
    return LoadFileFrame(FileName, Type, Opts, Reader);                                       \
  }
// The queued call holds the address of the stream, not a copy, so the caller must keep the stream
// and this object alive until the worker is done. A path, by contrast, is copied into the lambda.
// A result of true may mean just that the call was queued.
#define IE_LOAD_STREAM(Name, Type, Opts, Reader)                                             \
  bool TImageIO::Name(TStream& Stream) {                                                     \
    if (QueueAsyncCall(ieLoadSaveStreamRetBool, [this, s = &Stream] { Name(*s); })) return true; \
    return LoadStreamFrame(Stream, Type, Opts, Reader);                                      \
  }
// There is no result to return, so a caller learns of a failed save from Aborting, and in
// worker-thread mode only after the worker has run.
#define IE_SAVE_FILE(Name, Type, Conv, Writer)                                          \
  void TImageIO::Name(const fs::path& FileName) {                                       \
    if (QueueAsyncCall(ieLoadSaveFile, [this, FileName] { Name(FileName); })) return;   \
    SaveFileFrame(FileName, Type, Conv, Writer);                                        \
  }
// The same lifetime rule as for stream loads: the worker writes through the pointer after this
// function has returned.
#define IE_SAVE_STREAM(Name, Type, Conv, Writer)                                         \
  void TImageIO::Name(TStream& Stream) {                                                 \
    if (QueueAsyncCall(ieLoadSaveStream, [this, s = &Stream] { Name(*s); })) return;     \
    SaveStreamFrame(Stream, Type, Conv, Writer);                                         \
  }

// ---- TIFF ----------------------------------------------------------------------------------

int TImageIO::LoadFromFileTIFF(const fs::path& FileName) {
  // Here -1 means the load was queued, not that it failed. The lambda drops the result of the
  // repeated call, so the page count does not come back this way in worker-thread mode.
  if (QueueAsyncCall(ieLoadSaveFileRetInt, [this, FileName] { LoadFromFileTIFF(FileName); })) return -1;
  // The reader fills this through its reference capture while the frame runs; it stays 0 if the
  // frame never gets as far as the reader.
  int pages = 0;
  LoadFileFrame(FileName, ioTIFF, Steps(true, true, true, 8192),
                [&pages](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, std::unique_ptr<TIEMask>& m) {
                  DecodeTiffStream(&b, s, pages, nullptr, false, false, false, true, m, false, pr, p);
                });
  // An aborted load gives -1 even if pages had been counted before the failure.
  return Aborting ? -1 : pages;
}

// Does its own buffering and, when StreamHeaders is set, expects a header with the data length in
// front of the TIFF. On success the stream is left after the data that header announces.
int TImageIO::LoadFromStreamTIFF(TStream& Stream) {
  if (QueueAsyncCall(ieLoadSaveStreamRetInt, [this, s = &Stream] { LoadFromStreamTIFF(*s); })) return -1;
  int pages = 0;
  // Copied to a local so that the reader below captures a plain value and does not need this.
  const bool headers = StreamHeaders;
  LoadStreamFrame(Stream, ioTIFF, kDAS,
                  [&pages, headers](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr,
                                    std::unique_ptr<TIEMask>& m) {
                    // Taken before any header is read, because the end position computed below
                    // counts from here.
                    const int64_t start = s.Position();
                    // A negative length stands for "no header read" and switches off the
                    // repositioning at the end.
                    int64_t len = -1;
                    {
                      // The inner block ends the life of bs before s is repositioned, so nothing
                      // the buffer does to s while it still exists can undo the final position.
                      TIEBufferedReadStream bs(s, 8192, IEGlobalSettings().UseRelativeStreams);
                      // The header is read through bs and not through s: bs may already have taken
                      // more bytes than asked for, and mixing the two would lose track of the
                      // position.
                      if (headers && !ReadStreamHeader(bs, "TIFF", len)) {
                        pr.Aborting = true;
                        return;
                      }
                      // Offsets count from the TIFF's own start, after the header when there is one.
                      DecodeTiffStream(&b, bs, pages, nullptr, false, false, false, true, m, false, pr, p);
                    }
                    // The decoder jumps about by offsets and may stop anywhere, so the end comes
                    // from the header instead. With start 100 and len 5000 the stream ends at 5100
                    // plus the header size, ready for whatever follows.
                    if (len >= 0) s.SetPosition(start + IEStreamHeaderSize + len);
                  });
  return Aborting ? -1 : pages;
}

// The leading :: in the call below is needed: inside the class the plain name finds this member
// first, and the free function that does the work would be hidden. The TIFF and JPEG operations
// that follow rely on the same thing.
void TImageIO::SaveToFileTIFF(const fs::path& FileName) {
  if (QueueAsyncCall(ieLoadSaveFile, [this, FileName] { SaveToFileTIFF(FileName); })) return;
  ::SaveToFileTIFF(*this, FileName);
}

void TImageIO::SaveToStreamTIFF(TStream& Stream) {
  if (QueueAsyncCall(ieLoadSaveStream, [this, s = &Stream] { SaveToStreamTIFF(*s); })) return;
  ::SaveToStreamTIFF(*this, Stream);
}

int TImageIO::InsertToFileTIFF(const fs::path& FileName) {
  if (QueueAsyncCall(ieLoadSaveFileRetInt, [this, FileName] { InsertToFileTIFF(FileName); })) return -1;
  // The free function's result is passed on unchanged; Aborting is not folded into it here, as it
  // is in the TIFF loads.
  return ::InsertToFileTIFF(*this, FileName);
}

int TImageIO::InsertToStreamTIFF(TStream& Stream) {
  if (QueueAsyncCall(ieLoadSaveStreamRetInt, [this, s = &Stream] { InsertToStreamTIFF(*s); })) return -1;
  return ::InsertToStreamTIFF(*this, Stream);
}

// The page is put in before the old one goes, so a failure cannot lose it.
int TImageIO::ReplaceFileTIFF(const fs::path& FileName) {
  if (QueueAsyncCall(ieLoadSaveFileRetInt, [this, FileName] { ReplaceFileTIFF(FileName); })) return -1;
  return ::ReplaceFileTIFF(*this, FileName);
}

// As with the other queued integer operations, -1 from the line below tells the caller nothing
// about the outcome of the replacement.
int TImageIO::ReplaceStreamTIFF(TStream& Stream) {
  if (QueueAsyncCall(ieLoadSaveStreamRetInt, [this, s = &Stream] { ReplaceStreamTIFF(*s); })) return -1;
  return ::ReplaceStreamTIFF(*this, Stream);
}

// ---- JPEG ----------------------------------------------------------------------------------

bool TImageIO::LoadFromFileJpeg(const fs::path& FileName) {
  if (QueueAsyncCall(ieLoadSaveFileRetBool, [this, FileName] { LoadFromFileJpeg(FileName); })) return true;
  // JPEG does not go through the frame from here. The free function gets the whole object, so
  // resolution steps and stream headers are not chosen in this function.
  return ::LoadFromFileJpeg(*this, FileName);
}

bool TImageIO::LoadFromStreamJpeg(TStream& Stream) {
  if (QueueAsyncCall(ieLoadSaveStreamRetBool, [this, s = &Stream] { LoadFromStreamJpeg(*s); })) return true;
  return ::LoadFromStreamJpeg(*this, Stream);
}

void TImageIO::SaveToFileJpeg(const fs::path& FileName) {
  if (QueueAsyncCall(ieLoadSaveFile, [this, FileName] { SaveToFileJpeg(FileName); })) return;
  ::SaveToFileJpeg(*this, FileName);
}

void TImageIO::SaveToStreamJpeg(TStream& Stream) {
  if (QueueAsyncCall(ieLoadSaveStream, [this, s = &Stream] { SaveToStreamJpeg(*s); })) return;
  ::SaveToStreamJpeg(*this, Stream);
}

// ---- GIF -----------------------------------------------------------------------------------

namespace {
// Wraps ComposeGifFrames as a frame reader. The count goes out through a reference, so the
// caller's variable must live until the frame has run. The mask parameter is unnamed because
// ComposeGifFrames merges each frame's mask into the bitmap itself.
TImageIO::TFrameReader GifReader(int& frames) {
  // A lambda would count as a reader even with no decoder behind it; the empty function lets the
  // frame see that there is none, and the caller's count stays 0.
  if (!kDecodeGif) return {};
  return [&frames](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, std::unique_ptr<TIEMask>&) {
    // This is the count the decoder reports for the GIF, not the number of frames replayed:
    // loading the first of ten frames still gives 10.
    frames = ComposeGifFrames(s, b, p, pr, kDecodeGif);
  };
}
}  // namespace

// Must follow the frame, since it takes the background from parameters the decoder has filled in.
// A transparent colour wins over the GIF's background colour when the flag is set.
void TImageIO::AfterGifLoad() {
  // With no decoder nothing has filled the parameters, so the component keeps its background and
  // the stored file name.
  if (!kDecodeGif) return;
  fBackground = fParams->GIF_FlagTranspColor ? fParams->GIF_TranspColor : fParams->GIF_Background;
  fParams->FileName.clear();
}

int TImageIO::LoadFromFileGIF(const fs::path& FileName) {
  if (QueueAsyncCall(ieLoadSaveFileRetInt, [this, FileName] { LoadFromFileGIF(FileName); })) return -1;
  int frames = 0;
  // kDA leaves out the step that passes the resolution on to the view, for the file and the stream
  // form alike.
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
  // Stricter than the file form: a damaged later frame gives -1 here, even though a count is
  // known.
  return Aborting ? -1 : frames;
}

IE_SAVE_FILE(SaveToFileGIF, ioGIF, false, W(kWriteGif))
IE_SAVE_STREAM(SaveToStreamGIF, ioGIF, false, W(kWriteGif))

int TImageIO::InsertToFileGIF(const fs::path& FileName) {
  if (QueueAsyncCall(ieLoadSaveFileRetInt, [this, FileName] { InsertToFileGIF(FileName); })) return -1;
  // Without the GIF module there is no frame scanner: the file is left alone.
  Aborting = true;
  // No frame runs on this path, so the end of the work has to be signalled here.
  DoFinishWork();
  // Zero says that no frame went in; the failure itself is in Aborting.
  return 0;
}

int TImageIO::ReplaceFileGIF(const fs::path& FileName) {
  if (QueueAsyncCall(ieLoadSaveFileRetInt, [this, FileName] { ReplaceFileGIF(FileName); })) return -1;
  // Takes the insert's path, so a replacement ends the same way: Aborting set, result 0, file
  // untouched.
  return InsertToFileGIF(FileName);
}

// A free function with no TImageIO at hand, so it cannot set Aborting; the 0 is all the caller
// gets.
int DeleteGifFrameInFile(const fs::path&, int) { return 0; }

// ---- PCX -----------------------------------------------------------------------------------

IE_LOAD_FILE(LoadFromFilePCX, ioPCX, kDAS, R(kReadPcx))

bool TImageIO::LoadFromStreamPCX(TStream& Stream) {
  // Three layouts are accepted. Without StreamHeaders the data is bare PCX; with it, either a full
  // "PCX2" header with a length or an older 4-byte tag comes first.
  if (QueueAsyncCall(ieLoadSaveStreamRetBool, [this, s = &Stream] { LoadFromStreamPCX(*s); })) return true;
  if (!StreamHeaders) return LoadStreamFrame(Stream, ioPCX, kDAS, R(kReadPcx));
  return LoadStreamFrame(Stream, ioPCX, kDAS,
                         [](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, std::unique_ptr<TIEMask>& m) {
                           const int64_t start = s.Position();
                           uint8_t h[IEStreamHeaderSize] = {};
                           // Both header forms begin with these three letters, so one test covers
                           // them. A stream with fewer bytes left than a full header is refused as
                           // well.
                           if (s.Read(h, IEStreamHeaderSize) != IEStreamHeaderSize || std::memcmp(h, "PCX", 3) != 0) {
                             pr.Aborting = true;
                             return;
                           }
                           // Back to the tag, because ReadStreamHeader has to see the header from
                           // its first byte.
                           s.SetPosition(start);
                           int64_t len = -1;
                           // With start 100, the older form puts the reader at 104. The position
                           // is set from start because the failed attempt may have moved the
                           // stream.
                           if (!ReadStreamHeader(s, "PCX2", len)) s.SetPosition(start + 4);  // the older 4-byte form
                           // Tested here because the frame sees this lambda as a valid reader and
                           // cannot tell that the slot behind it is null.
                           if (!kReadPcx) {
                             pr.Aborting = true;
                             return;
                           }
                           kReadPcx(s, b, p, pr, m);
                           // The full header carries a length, so the stream can be placed exactly
                           // after the data. The older form has none, and the stream stays where
                           // the reader stopped.
                           if (len >= 0) s.SetPosition(start + IEStreamHeaderSize + len);
                         });
}

IE_SAVE_FILE(SaveToFilePCX, ioPCX, true, W(kWritePcx))

void TImageIO::SaveToStreamPCX(TStream& Stream) {
  if (QueueAsyncCall(ieLoadSaveStream, [this, s = &Stream] { SaveToStreamPCX(*s); })) return;
  // A null writer takes the plain route too: W then yields an empty function and the frame fails
  // the save before the placeholder header below could be written.
  if (!StreamHeaders || !kWritePcx) return SaveStreamFrame(Stream, ioPCX, true, W(kWritePcx));
  SaveStreamFrame(Stream, ioPCX, true, [](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) {
    const int64_t start = s.Position();
    const uint8_t zero[IEStreamHeaderSize] = {};
    // Reserves room for the header, since the data length is not known until the writer has
    // finished.
    if (!SafeStreamWrite(s, pr.Aborting, zero, IEStreamHeaderSize)) return;
    kWritePcx(s, b, p, pr);
    // Fills the reserved bytes at start. After an abort they stay zero, and a later load rejects
    // them because they do not begin with "PCX".
    if (!pr.Aborting) WriteStreamHeader(s, "PCX2", start);
  });
}

// ---- the further raster formats --------------------------------------------------------------

IE_LOAD_FILE(LoadFromFileBMP, ioBMP, kDAS, R(kReadBmp))
IE_LOAD_STREAM(LoadFromStreamBMP, ioBMP, kDAS, R(kReadBmp))
IE_SAVE_FILE(SaveToFileBMP, ioBMP, false, W(kWriteBmp))
IE_SAVE_STREAM(SaveToStreamBMP, ioBMP, false, W(kWriteBmp))

IE_LOAD_FILE(LoadFromFileICO, ioICO, kDAS, R(kReadIco))
IE_LOAD_STREAM(LoadFromStreamICO, ioICO, kDAS, R(kReadIco))
IE_SAVE_FILE(SaveToFileICO, ioICO, true, W(kWriteIco))
IE_SAVE_STREAM(SaveToStreamICO, ioICO, true, W(kWriteIco))

IE_LOAD_FILE(LoadFromFileCUR, ioCUR, kDAS, R(kReadCur))
IE_LOAD_STREAM(LoadFromStreamCUR, ioCUR, kDAS, R(kReadCur))

bool TImageIO::LoadFromFilePNG(const fs::path& FileName) {
  if (QueueAsyncCall(ieLoadSaveFileRetBool, [this, FileName] { LoadFromFilePNG(FileName); })) return true;
  // A file without a background chunk keeps the component's background.
  fParams->PNG_Background = fBackground;
  const bool ok = LoadFileFrame(FileName, ioPNG, kDAS, R(kReadPng));
  // Taken over only on success, so a failed load leaves the component's background as it was.
  if (ok) fBackground = fParams->PNG_Background;
  return ok;
}

bool TImageIO::LoadFromStreamPNG(TStream& Stream) {
  if (QueueAsyncCall(ieLoadSaveStreamRetBool, [this, s = &Stream] { LoadFromStreamPNG(*s); })) return true;
  const bool ok = LoadStreamFrame(Stream, ioPNG, kDAS, R(kReadPng));
  if (ok) fBackground = fParams->PNG_Background;
  return ok;
}

IE_SAVE_FILE(SaveToFilePNG, ioPNG, false, W(kWritePng))
IE_SAVE_STREAM(SaveToStreamPNG, ioPNG, false, W(kWritePng))

IE_LOAD_FILE(LoadFromFileTGA, ioTGA, kDAS, R(kReadTga))
IE_LOAD_STREAM(LoadFromStreamTGA, ioTGA, kDA, R(kReadTga))
IE_SAVE_FILE(SaveToFileTGA, ioTGA, true, W(kWriteTga))
IE_SAVE_STREAM(SaveToStreamTGA, ioTGA, true, W(kWriteTga))

IE_LOAD_FILE(LoadFromFilePXM, ioPXM, kDA, R(kReadPxm))
IE_LOAD_STREAM(LoadFromStreamPXM, ioPXM, kDA, R(kReadPxm))
// The file form keeps 48-bit pixels, which the format can store.
void TImageIO::SaveToFilePXM(const fs::path& FileName) {
  if (QueueAsyncCall(ieLoadSaveFile, [this, FileName] { SaveToFilePXM(FileName); })) return;
  // Gives true for an existing bitmap in any format but ie48RGB: ie24RGB gives true, ie48RGB
  // false. With no bitmap the test stops at the null pointer and gives false. The stream form
  // passes true whatever the format.
  SaveFileFrame(FileName, ioPXM, fIEBitmap && fIEBitmap->PixelFormat() != ie48RGB, W(kWritePxm));
}
IE_SAVE_STREAM(SaveToStreamPXM, ioPXM, true, W(kWritePxm))

IE_LOAD_FILE(LoadFromFileJP2, ioJP2, kDAS, R(kReadJpeg2000))
IE_LOAD_STREAM(LoadFromStreamJP2, ioJP2, kDAS, R(kReadJpeg2000))
IE_LOAD_FILE(LoadFromFileJ2K, ioJ2K, kDAS, R(kReadJpeg2000))
IE_LOAD_STREAM(LoadFromStreamJ2K, ioJ2K, kDAS, R(kReadJpeg2000))

namespace {
// JPEG 2000 takes grey, 16-bit grey, black-and-white and RGB only; an image that cannot become
// one of these fails the save instead of writing nothing silently.
bool PrepareForJpeg2000(TImageIO& io) {
  // The four bits are the formats the writers can take, and the bitmap is brought to one of them
  // before the frame starts. That is why the saves below pass false for the frame's own conversion
  // argument.
  if (io.PrepareBitmap(Bit(ie1g) | Bit(ie8g) | Bit(ie16g) | Bit(ie24RGB))) return true;
  // A refusal here means SaveFileFrame or SaveStreamFrame is not called at all, so the failure and
  // the end of the work are both reported from this function.
  io.Aborting = true;
  io.DoFinishWork();
  return false;
}
}  // namespace

void TImageIO::SaveToFileJP2(const fs::path& FileName) {
  // The queue check comes before the preparation, so that in worker-thread mode the bitmap is
  // changed on the worker and not on the calling thread.
  if (QueueAsyncCall(ieLoadSaveFile, [this, FileName] { SaveToFileJP2(FileName); })) return;
  if (PrepareForJpeg2000(*this)) SaveFileFrame(FileName, ioJP2, false, W(kWriteJp2));
}
void TImageIO::SaveToStreamJP2(TStream& Stream) {
  if (QueueAsyncCall(ieLoadSaveStream, [this, s = &Stream] { SaveToStreamJP2(*s); })) return;
  if (PrepareForJpeg2000(*this)) SaveStreamFrame(Stream, ioJP2, false, W(kWriteJp2));
}
void TImageIO::SaveToFileJ2K(const fs::path& FileName) {
  if (QueueAsyncCall(ieLoadSaveFile, [this, FileName] { SaveToFileJ2K(FileName); })) return;
  // Same preparation as JP2; what differs is the file type and the writer.
  if (PrepareForJpeg2000(*this)) SaveFileFrame(FileName, ioJ2K, false, W(kWriteJ2k));
}
void TImageIO::SaveToStreamJ2K(TStream& Stream) {
  if (QueueAsyncCall(ieLoadSaveStream, [this, s = &Stream] { SaveToStreamJ2K(*s); })) return;
  if (PrepareForJpeg2000(*this)) SaveStreamFrame(Stream, ioJ2K, false, W(kWriteJ2k));
}

// kD fills in a default resolution and skips both the adjustment and the view.
IE_LOAD_FILE(LoadFromFileWBMP, ioWBMP, kD, R(kReadWbmp))
IE_LOAD_STREAM(LoadFromStreamWBMP, ioWBMP, kD, R(kReadWbmp))
IE_SAVE_FILE(SaveToFileWBMP, ioWBMP, true, W(kWriteWbmp))
IE_SAVE_STREAM(SaveToStreamWBMP, ioWBMP, true, W(kWriteWbmp))

IE_LOAD_FILE(LoadFromFileDCX, ioDCX, kDAS, R(kReadDcx))
IE_LOAD_STREAM(LoadFromStreamDCX, ioDCX, kDAS, R(kReadDcx))
IE_SAVE_FILE(SaveToFileDCX, ioDCX, false, W(kWriteDcx))

void TImageIO::SaveToStreamDCX(TStream& Stream) {
  if (QueueAsyncCall(ieLoadSaveStream, [this, s = &Stream] { SaveToStreamDCX(*s); })) return;
  // The stream is emptied only when there is a writer to fill it again.
  SaveStreamFrame(Stream, ioDCX, false,
                  kWriteDcx ? TFrameWriter([](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) {
                    // The whole stream is dropped, including anything before the current position,
                    // so a DCX saved this way cannot follow other data in the same stream.
                    s.SetSize(0);
                    s.SetPosition(0);
                    kWriteDcx(s, b, p, pr);
                  })
                            : TFrameWriter());
}

void TImageIO::InsertToFileDCX(const fs::path& FileName) {
  if (QueueAsyncCall(ieLoadSaveFile, [this, FileName] { InsertToFileDCX(FileName); })) return;
  // Without the DCX module the file is left alone.
  Aborting = true;
  // As in InsertToFileGIF, no frame runs, so the finish step is called directly.
  DoFinishWork();
}

bool TImageIO::LoadFromFileRAW(const fs::path& FileName) {
  if (QueueAsyncCall(ieLoadSaveFileRetBool, [this, FileName] { LoadFromFileRAW(FileName); })) return true;
  // A program may have put another reader on the camera-raw extension.
  const TIOFileType t = FileTypeByExtension("RAW");
  // Zero means that no type is registered for the extension, and it falls through to the
  // camera-raw reader like ioRAW itself. If "RAW" were mapped to ioTIFF, the file would be opened
  // here and loaded as ioTIFF.
  if (t != ioRAW && t != 0) {
    // Inside this block fs is the stream and hides the namespace alias of the same name. Other
    // programs may read the file meanwhile but not write to it, and it closes when the block ends.
    TIEWideFileStream fs(FileName, fmOpenRead | fmShareDenyWrite);
    return LoadFromStreamFormat(fs, t);
  }
  return LoadFileFrame(FileName, ioRAW, kDAS, R(kReadCameraRaw));
}

bool TImageIO::LoadFromStreamRAW(TStream& Stream) {
  if (QueueAsyncCall(ieLoadSaveStreamRetBool, [this, s = &Stream] { LoadFromStreamRAW(*s); })) return true;
  const TIOFileType t = FileTypeByExtension("RAW");
  // The same redirection for streams; reading goes on from the caller's current position.
  if (t != ioRAW && t != 0) return LoadFromStreamFormat(Stream, t);
  return LoadStreamFrame(Stream, ioRAW, kDAS, R(kReadCameraRaw));
}

// Has no queue check, so it runs on the calling thread. The load is registered as ioRAW although
// the reader slot is the one for the JPEG inside a CRW file, and no resolution steps follow.
bool TImageIO::LoadJpegFromFileCRW(const fs::path& FileName) {
  if (FileName.empty()) {
    Aborting = true;
    return false;
  }
  return LoadFileFrame(FileName, ioRAW, kNone, R(kReadCrwJpeg));
}

bool TImageIO::LoadFromFileBMPRAW(const fs::path& FileName) {
  if (QueueAsyncCall(ieLoadSaveFileRetBool, [this, FileName] { LoadFromFileBMPRAW(FileName); })) return true;
  // Checked after the queue test, so in worker-thread mode the caller gets true even for an empty
  // name and finds the failure in Aborting later.
  if (FileName.empty()) {
    Aborting = true;
    return false;
  }
  return LoadFileFrame(FileName, ioBMPRAW, kNone, R(kReadRawBitmap));
}
IE_LOAD_STREAM(LoadFromStreamBMPRAW, ioBMPRAW, kNone, R(kReadRawBitmap))

void TImageIO::SaveToFileBMPRAW(const fs::path& FileName) {
  if (QueueAsyncCall(ieLoadSaveFile, [this, FileName] { SaveToFileBMPRAW(FileName); })) return;
  if (FileName.empty()) return;
  SaveFileFrame(FileName, ioBMPRAW, false, W(kWriteRawBitmap));
}
IE_SAVE_STREAM(SaveToStreamBMPRAW, ioBMPRAW, false, W(kWriteRawBitmap))

IE_LOAD_FILE(LoadFromFilePSD, ioPSD, kDAS, R(kReadPsd))
IE_LOAD_STREAM(LoadFromStreamPSD, ioPSD, kDAS, R(kReadPsd))

void TImageIO::SaveToFilePSD(const fs::path& FileName) {
  if (QueueAsyncCall(ieLoadSaveFile, [this, FileName] { SaveToFilePSD(FileName); })) return;
  // Assigned on each file save, in both directions: "Poster.PSB" turns the large format on and a
  // following "a.psd" turns it off again. The stream form has no name to judge by and leaves the
  // flag as it finds it.
  fParams->PSD_LargeDocumentFormat = IEExtractFileExtLower(FileName) == ".psb";
  SaveFileFrame(FileName, ioPSD, false, W(kWritePsd));
}
IE_SAVE_STREAM(SaveToStreamPSD, ioPSD, false, W(kWritePsd))

IE_LOAD_FILE(LoadFromFileDICOM, ioDICOM, kNone, R(kReadDicom))
IE_LOAD_STREAM(LoadFromStreamDICOM, ioDICOM, kNone, R(kReadDicom))

namespace {
// One frame; the pixel format decides the sample layout, and the writer has no other.
void WriteDicomFrame(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) {
  // The layout goes into the parameters before the writer runs. For ie24RGB that is 3 samples of 8
  // bits, so 24 bits per pixel; the grey formats have one sample of 1, 8 or 16 bits.
  switch (b.PixelFormat()) {
    case ie1g: p.BitsPerSample = 1; p.SamplesPerPixel = 1; break;
    case ie8g: p.BitsPerSample = 8; p.SamplesPerPixel = 1; break;
    case ie16g: p.BitsPerSample = 16; p.SamplesPerPixel = 1; break;
    case ie24RGB: p.BitsPerSample = 8; p.SamplesPerPixel = 3; break;
    // An unsupported format such as ie48RGB throws instead of setting Aborting, and does so before
    // the writer slot is looked at.
    default: throw EIEException("DICOM saving: unsupported pixel format");
  }
  // Taken from the bitmap, so a size left in the parameters by an earlier load does not reach the
  // writer.
  p.Width = b.Width();
  p.Height = b.Height();
  // WriteDicomFrame is handed to the frame directly and not through W, so the frame always sees a
  // writer; a null slot has to be caught here.
  if (!kWriteDicom) {
    pr.Aborting = true;
    return;
  }
  kWriteDicom(s, b, p, pr);
}
}  // namespace

IE_SAVE_FILE(SaveToFileDICOM, ioDICOM, false, WriteDicomFrame)
IE_SAVE_STREAM(SaveToStreamDICOM, ioDICOM, false, WriteDicomFrame)

IE_LOAD_FILE(LoadFromFileHDP, ioHDP, kDAS, R(kReadHdPhoto))
IE_LOAD_STREAM(LoadFromStreamHDP, ioHDP, kDAS, R(kReadHdPhoto))
IE_SAVE_FILE(SaveToFileHDP, ioHDP, false, W(kWriteHdPhoto))
IE_SAVE_STREAM(SaveToStreamHDP, ioHDP, false, W(kWriteHdPhoto))

// ---- vector-object and layer files ---------------------------------------------------------

bool TImageIO::LoadVectorFile(const fs::path&, int FileType) {
  // The type asked for is recorded even though the load fails. The path is not used, so no file is
  // opened.
  fParams->FileType = FileType;
  Aborting = true;
  DoFinishWork();
  return false;
}

bool TImageIO::LoadVectorStream(TStream&, int FileType) {
  fParams->FileType = FileType;
  Aborting = true;
  return false;
}
