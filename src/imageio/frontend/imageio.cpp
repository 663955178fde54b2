// The load and save front end: dispatchers and the frame every load and save runs in.
#include "imageio/imageio.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <system_error>
#include <unistd.h>

#include "imageio/params.h"
#include "platform/exceptions.h"
#include "platform/imageproc.h"
#include "platform/plausible.h"
#include "platform/savetemp.h"
#include "platform/settings.h"
#include "platform/streams.h"
#include "platform/textutil.h"
#include "platform/view.h"

namespace fs = std::filesystem;

namespace {

// A built-in row's functions only mark what the format can do; they never read or write.
bool HasRealReader(const TIEFileFormatInfo& row) {
  // A null function and the placeholder both count as no reader. The external load paths test this
  // first, because calling the placeholder would read nothing.
  return row.ReadFunction && row.ReadFunction != IEPlaceholderRead;
}
bool HasRealWriter(const TIEFileFormatInfo& row) {
  return row.WriteFunction && row.WriteFunction != IEPlaceholderWrite;
}

// What a load or save says when no row or no real reader or writer takes the file.
TIEFailureReason NoReader() { return {TIEFailure::Unsupported, "no reader for this file type"}; }
TIEFailureReason NoWriter() { return {TIEFailure::Unsupported, "no writer for this file type"}; }

// The exception of a failed file save, naming the file the caller asked for and the reason.
[[noreturn]] void ThrowSaveError(const fs::path& target, const std::string& reason) {
  throw EFCreateError("Cannot create file \"" + target.string() + "\". " + reason);
}

}  // namespace

// ---- stream headers --------------------------------------------------------------------

bool ReadStreamHeader(TStream& Stream, const char* tag, int64_t& length) {
  // On success the stream stands just behind the header and length holds the payload size. On
  // failure the position goes back to where it was and length is left untouched, so the caller can
  // read the same bytes as plain image data.
  int64_t start = Stream.Position();
  uint8_t h[IEStreamHeaderSize] = {};
  // The tag must be four characters followed by a NUL byte at h[4]. Bytes 5 to 7 are not looked
  // at.
  if (Stream.Read(h, IEStreamHeaderSize) == IEStreamHeaderSize && std::memcmp(h, tag, 4) == 0 && h[4] == 0) {
    // The length is little-endian: the bytes E8 03 00 00 give 1000. It is combined as unsigned, so
    // a set top bit turns into a negative number that the next test refuses.
    int32_t len = int32_t(uint32_t(h[8]) | uint32_t(h[9]) << 8 | uint32_t(h[10]) << 16 | uint32_t(h[11]) << 24);
    if (len >= 0 && len <= Stream.Size() - (start + IEStreamHeaderSize)) {
      length = len;
      return true;
    }
  }
  Stream.SetPosition(start);
  return false;
}

void WriteStreamHeader(TStream& Stream, const char* tag, int64_t start) {
  // Call this after the payload has been written: the length is worked out from the current
  // position. The caller must have left IEStreamHeaderSize bytes free at start, since the header
  // is written over them. With 1000 payload bytes, end - start - IEStreamHeaderSize is 1000.
  int64_t end = Stream.Position();
  int64_t len = end - start - IEStreamHeaderSize;
  uint8_t h[IEStreamHeaderSize] = {};
  std::memcpy(h, tag, 4);
  uint32_t l = uint32_t(int32_t(len));
  h[8] = uint8_t(l);
  h[9] = uint8_t(l >> 8);
  h[10] = uint8_t(l >> 16);
  h[11] = uint8_t(l >> 24);
  Stream.SetPosition(start);
  Stream.WriteBuffer(h, IEStreamHeaderSize);
  // Back to the end, so that the caller's next write appends instead of overwriting the payload.
  Stream.SetPosition(end);
}

// ---- creation and attachment -----------------------------------------------------------

TImageIO::TImageIO() : fOwnBitmap(std::make_unique<TIEBitmap>()), fParams(std::make_unique<TIOParamsVals>(this)) {
  // The load and save code works through fIEBitmap. fOwnBitmap holds ownership and is empty while
  // a caller's or a view's bitmap is attached.
  fIEBitmap = fOwnBitmap.get();
}

std::unique_ptr<TImageIO> TImageIO::CreateFromBitmap(TIEBitmap& Bitmap) {
  // The caller keeps ownership of Bitmap, which must outlive the returned object. Attaching
  // releases the empty bitmap the constructor made.
  auto io = std::make_unique<TImageIO>();
  io->SetAttachedIEBitmap(&Bitmap);
  return io;
}

TImageIO::~TImageIO() {
  // Workers use the members of this object, so they must have ended before anything is taken down.
  WaitThreads(false);
  fAsync.reset();
  // An exception that leaves a destructor ends the program, so errors from closing the document
  // files are swallowed here.
  try {
    ClosePSFile();
    ClosePDFFile();
  } catch (...) {
  }
  DetachView();
}

void TImageIO::DetachView() {
  if (fImageView) {
    // Another TImageIO may have attached itself to the view since; its link must stay, so the back
    // pointer is cleared only while it still points here. fIEBitmap is not changed, so callers
    // that go on using this object must give it a new bitmap.
    if (fImageView->AttachedIO == this) fImageView->AttachedIO = nullptr;
    fImageView = nullptr;
    fParams->SetAttachedView(nullptr);
  }
}

void TImageIO::ReplaceWithOwnBitmap() {
  // The assignment destroys the previous own bitmap, so references to it taken earlier become
  // invalid. fIEBitmap has to be refreshed right after.
  fOwnBitmap = std::make_unique<TIEBitmap>();
  fIEBitmap = fOwnBitmap.get();
  fIEBitmapCreated = true;
}

void TImageIO::SetAttachedIEBitmap(TIEBitmap* B) {
  // Queued calls may still be using the current bitmap. A worker that calls this itself must not
  // wait, because it would wait for its own end.
  if (!IsInsideAsyncThread()) WaitThreads(false);
  if (!B) {
    // Null keeps a view's bitmap attached, and also keeps an own bitmap with its pixels. It
    // replaces only a bitmap that a caller had attached.
    if (fImageView) return;
    if (!fIEBitmapCreated) ReplaceWithOwnBitmap();
    return;
  }
  DetachView();
  fOwnBitmap.reset();
  fIEBitmap = B;
  fIEBitmapCreated = false;
}

void TImageIO::SetAttachedImage(TImageView* V) {
  if (!IsInsideAsyncThread()) WaitThreads(false);
  DetachView();
  if (!V) {
    // Unlike SetAttachedIEBitmap, null here gives a new empty bitmap in each case, even when one
    // was already owned.
    ReplaceWithOwnBitmap();
    return;
  }
  fOwnBitmap.reset();
  fIEBitmap = &V->IEBitmap();
  fIEBitmapCreated = false;
  // The link has three ends: this pointer, the view's AttachedIO and the view known to the
  // parameters. DetachView undoes all three, so a new link must be added in both places.
  fImageView = V;
  V->AttachedIO = this;
  fParams->SetAttachedView(V);
}

void TImageIO::Notification(TImageView* Removed) {
  if (Removed && Removed == fImageView) {
    // Queued calls write into the view's bitmap: let them end before it goes.
    if (!IsInsideAsyncThread()) WaitThreads(false);
    // After this call fIEBitmap still points into the view that is going away, so the replacement
    // has to follow at once.
    DetachView();
    ReplaceWithOwnBitmap();
  }
}

void TImageIO::AssignParams(const TIOParamsVals& Source) { fParams->Assign(Source); }
void TImageIO::AssignParams(const TImageIO& Source) { fParams->Assign(*Source.fParams); }

bool TImageIO::NativePixelFormat() const { return fParams->IsNativePixelFormat; }
void TImageIO::SetNativePixelFormat(bool v) { fParams->IsNativePixelFormat = v; }

// ---- shared steps ----------------------------------------------------------------------

bool TImageIO::PrepareBitmap(uint32_t AllowedFormats) {
  // AllowedFormats is a bit mask in which bit n stands for the pixel format with value n; 0
  // accepts all formats. An empty bitmap (ienull) passes unconverted. The conversion is done in
  // place, and the result tells whether the bitmap really ended in the wanted format.
  if (!fIEBitmap) return false;
  if (AllowedFormats == 0 || fIEBitmap->PixelFormat() == ienull) return true;
  if (AllowedFormats & (1u << unsigned(fIEBitmap->PixelFormat()))) return true;
  TIEPixelFormat to = ie24RGB;
  // 24-bit colour is preferred when the mask allows it. Otherwise the first allowed format from
  // ie1g upwards is taken, so a mask with the ie1g bit alone converts to ie1g.
  if (!(AllowedFormats & (1u << unsigned(ie24RGB)))) {
    for (int pf = ie1g; pf <= ie32RGB; ++pf)
      if (AllowedFormats & (1u << unsigned(pf))) {
        to = TIEPixelFormat(pf);
        break;
      }
  }
  fIEBitmap->ConvertToPixelFormat(to);
  return fIEBitmap->PixelFormat() == to;
}

void TImageIO::ApplyDefaultDpi() { ApplyDefaultDpiTo(*fParams); }

namespace {
// The size that makes the pixels square, keeping the larger resolution's axis.
bool SquareSize(int w, int h, int dpix, int dpiy, int& nw, int& nh, bool& keepX) {
  // The longer side keeps its pixel count. 200 x 100 pixels at 200 x 100 dpi keep the width, and
  // the height becomes 100 / 100 * 200 = 200. At 100 x 200 dpi the height shrinks to 100 / 200 *
  // 100 = 50. False means there is nothing to do: equal or unset resolutions, or an empty image.
  if (dpix == dpiy || dpix <= 0 || dpiy <= 0 || w <= 0 || h <= 0) return false;
  nw = w;
  nh = h;
  keepX = h < w;
  if (keepX) nh = int(double(h) / dpiy * dpix);
  else nw = int(double(w) / dpix * dpiy);
  // The cast rounds down, so a very thin image can reach 0: a height of 1 at 100 x 200 dpi gives
  // 0.5. Such an image is left as it is.
  return nw > 0 && nh > 0;
}

void ResizeInto(const TIEBitmap& src, TIEBitmap& dst, int nw, int nh, bool filtered) {
  // Filtered resampling is given 24-bit pixels. Other formats are converted into a temporary
  // bitmap, so src stays unchanged. The unfiltered path takes the source in its own format.
  if (filtered) {
    TIEBitmap rgb;
    const TIEBitmap* s = &src;
    if (src.PixelFormat() != ie24RGB) {
      CopyAndConvertFormat(src, rgb, ie24RGB);
      s = &rgb;
    }
    IEResample(*s, dst, nw, nh, IEGlobalSettings().DefaultResampleFilter);
  } else {
    IEResample(src, dst, nw, nh, rfNone);
  }
}
}  // namespace

void TImageIO::AutoAdjustDpi() {
  if (!PrepareBitmap()) return;
  TIOParamsVals& p = *fParams;
  int nw, nh;
  bool keepX;
  if (fIEBitmap->Width() <= 0 || fIEBitmap->Height() <= 0) return;
  // The new size comes from the record, not from the bitmap. The reader must therefore have filled
  // in the size and both resolutions before this runs.
  if (!SquareSize(p.Width, p.Height, p.fDpiX, p.fDpiY, nw, nh, keepX)) return;
  // The fields are written directly: the EXIF resolution and the view keep their values.
  if (keepX) {
    p.fDpiY = p.fDpiX;
    p.Height = nh;
  } else {
    p.fDpiX = p.fDpiY;
    p.Width = nw;
  }
  // Colour and alpha are resized apart, both to nw x nh. The alpha channel is copied out first
  // because it is removed from the bitmap before resampling. It is resized with rfNone whatever
  // FilteredAdjustDPI says.
  std::unique_ptr<TIEBitmap> alpha;
  if (fIEBitmap->HasAlphaChannel()) alpha = std::make_unique<TIEBitmap>(fIEBitmap->AlphaChannel());
  fIEBitmap->RemoveAlphaChannel();
  TIEBitmap out;
  ResizeInto(*fIEBitmap, out, nw, nh, FilteredAdjustDPI);
  out.RemoveAlphaChannel();
  fIEBitmap->Assign(out);
  if (alpha) {
    TIEBitmap a;
    IEResample(*alpha, a, nw, nh, rfNone);
    fIEBitmap->AlphaChannel().Assign(a);
  }
}

std::unique_ptr<TIEBitmap> TImageIO::CorrectPixelAspect(TIEBitmap& Bitmap, TIOParamsVals& Params, bool Filtered) {
  int nw, nh;
  bool keepX;
  // Null means that no correction is needed and the caller should go on with Bitmap itself.
  // Otherwise the result is a new bitmap without alpha, made from a copy. Params gets equal
  // resolutions, but its Width and Height keep the old values.
  if (Bitmap.IsEmpty() || !SquareSize(Params.Width, Params.Height, Params.DpiX(), Params.DpiY(), nw, nh, keepX))
    return nullptr;
  if (keepX) Params.SetDpiY(Params.DpiX());
  else Params.SetDpiX(Params.DpiY());
  TIEBitmap src;
  src.Assign(Bitmap);
  src.RemoveAlphaChannel();
  auto out = std::make_unique<TIEBitmap>();
  ResizeInto(src, *out, nw, nh, Filtered);
  out->RemoveAlphaChannel();
  return out;
}

void TImageIO::SyncViewDPI() {
  if (!fImageView) return;
  if (IsInsideAsyncThread()) {
    // No repaint from here: the posted update message makes the view's thread redraw.
    fImageView->DpiX = fParams->DpiX();
    fImageView->DpiY = fParams->DpiY();
    return;
  }
  fImageView->LockPaint();
  fImageView->SetDpi(fParams->DpiX(), fParams->DpiY());
  fImageView->UnlockPaint();
}

void TImageIO::Update() {
  if (!fImageView) return;
  // Views are redrawn on their own thread, so a worker posts a message instead of calling the
  // view.
  if (IsInsideAsyncThread()) fImageView->PostMessage(IEM_UPDATE);
  else fImageView->Update();
}

void TImageIO::DoIntProgress(void* Sender, int per) {
  // This comes before the handler test, so a worker passes its checkpoint at each progress report
  // even when nobody listens to OnProgress.
  WorkerCheckpoint();
  if (!OnProgress) return;
  // With a view attached, a worker's progress goes through the view's messages. Without one, the
  // handler runs directly on the worker thread and must be able to cope with that.
  if (fImageView && IsInsideAsyncThread()) fImageView->PostMessage(IEM_PROGRESS, per);
  else OnProgress(Sender, per);
}

void TImageIO::DoFinishWork() {
  // Failed operations come through here too, so 100 means finished and not successful. A handler
  // has to look at Aborting and LastFailure for the outcome.
  DoIntProgress(this, 100);
  if (!OnFinishWork) return;
  if (fImageView && IsInsideAsyncThread()) fImageView->PostMessage(IEM_FINISHWORK);
  else OnFinishWork(this);
}

TProgressRec TImageIO::MakeProgress() {
  // The record is tied to this object's Aborting flag: a reader or writer fails by setting it, and
  // the frames test it afterwards. The callback captures this object, so the record must not
  // outlive it.
  TProgressRec pr(Aborting);
  pr.fOnProgress = [this](void* sender, int per) { DoIntProgress(sender, per); };
  pr.Sender = this;
  return pr;
}

// ---- frames ----------------------------------------------------------------------------

// The part of the load frame that file and stream loads share: the reader with the progress
// record, the mask into the alpha channel, the resolution steps.
void TImageIO::SetDefaultDitherMethod(TIEDitherMethod v) {
  // The value is also kept here because loading can change the bitmap's own setting;
  // RunFrameReader applies it again after each read.
  fDefaultDitherMethod = v;
  if (fIEBitmap) fIEBitmap->DefaultDitherMethod = v;
}

void TImageIO::RunFrameReader(TStream& In, const TLoadOptions& Options, const TFrameReader& Reader) {
  TProgressRec pr = MakeProgress();
  try {
    // Measured before reading, while the position still marks the start of the image. TakeFailure
    // compares it with the declared size. If the stream cannot tell its size, the -1 set by
    // LoadFrame stays and means unknown.
    fReadBytes = std::max<int64_t>(In.Size() - In.Position(), 0);
  } catch (...) {
  }
  if (Options.DropAlpha) fIEBitmap->RemoveAlphaChannel();
  if (!Reader) {
    Aborting = true;  // no reader for this format in this build
    return;
  }
  std::unique_ptr<TIEMask> mask;
  fIEBitmap->ColorProfile.clear();  // the new image brings its own, if any
  Reader(In, *fIEBitmap, *fParams, pr, mask);
  fIEBitmap->DefaultDitherMethod = fDefaultDitherMethod;
  KeepUnappliedInputProfile(*fParams, *fIEBitmap);
  // A mask whose size differs from the bitmap cannot be laid over it and is dropped, as is the
  // mask of a failed read.
  if (mask && !Aborting && mask->Width() == fIEBitmap->Width() && mask->Height() == fIEBitmap->Height())
    fIEBitmap->CopyFromTIEMask(*mask);
  // The default resolution has to come first: SquareSize does nothing while either resolution is 0
  // or less.
  if (Options.DefaultDpi) ApplyDefaultDpi();
  if (Options.AdjustDpi && AutoAdjustDPI) AutoAdjustDpi();
}

// The writer with the progress record, after the conversion to 24 bits the format asks for.
void TImageIO::RunFrameWriter(TStream& Out, bool Convert24, const TFrameWriter& Writer) {
  // One-bit images are passed on as they are. All others are converted in place, so the attached
  // bitmap is still 24-bit after the save.
  if (Convert24 && fIEBitmap->PixelFormat() != ie24RGB && fIEBitmap->PixelFormat() != ie1g)
    fIEBitmap->ConvertToPixelFormat(ie24RGB);
  TProgressRec pr = MakeProgress();
  Writer(Out, *fIEBitmap, *fParams, pr);
}

namespace {
// Runs Body, then Finish on every way out: an exception fails the operation (Aborting) and passes
// on after Finish. Returns !Aborting.
template <class F, class B>
bool FinishOnEveryWayOut(bool& Aborting, F&& Finish, B&& Body) {
  try {
    Body();
  } catch (...) {
    Aborting = true;
    // Finish has to run inside the handler: TakeFailure asks std::current_exception for the error,
    // and that is empty once the handler has been left.
    Finish();
    throw;
  }
  Finish();
  return !Aborting;
}
}  // namespace

// Whether the image just read is image Wanted (> 0) of its file. A reader that moved the index
// handed out another image; a single image has no image 1; a format that holds several counts
// them (a reader that could not count leaves the count at 0).
bool TImageIO::HoldsImage(TIOFileType Type, int Wanted) const {
  // With a count of 3, index 2 is held and index 3 is not. A reader that was asked for 5 and left
  // the index at 0 fails this first test. Without a count, the answer depends on whether the
  // format's module can count images at all.
  if (fParams->ImageIndex() != Wanted) return false;
  if (fParams->ImageCount() > 0) return Wanted < fParams->ImageCount();
  const TIEFormatModule* m = FormatModule(Type);
  return m && (m->FrameCount || m->Pages.PageCount);
}

void TImageIO::ReportNoSuchImage(int64_t Wanted, int64_t Held) {
  IEReportFailure(TIEFailure::NoSuchImage, "image " + std::to_string(Wanted) + " (the file holds " +
                                               std::to_string(Held) + ", the first is 0)");
}

void TImageIO::TakeFailure(bool Save, bool SizeRead) {
  // The cause is sought in a fixed order: what was reported explicitly, then the exception being
  // handled, then an implausible declared size, then a general kind. On success anything reported
  // along the way is discarded and LastFailure is emptied.
  TIEFailureReason r = IETakeFailure();
  if (!Aborting) {
    LastFailure = TIEFailureReason();
    return;
  }
  if (r.Kind == TIEFailure::None && std::current_exception()) {
    try {
      std::rethrow_exception(std::current_exception());
    } catch (const EIEOutOfMemory&) {
      r.Kind = TIEFailure::TooLarge;
    } catch (...) {
    }
  }
  if (r.Kind == TIEFailure::None && !Save && SizeRead && fParams->Width > 0 && fParams->Height > 0) {
    // A header that declares far more pixels than its data or a bitmap can hold is a bomb,
    // whichever check of the reader stopped it.
    const uint64_t w = uint64_t(fParams->Width), h = uint64_t(fParams->Height), pixels = w * h;
    // Example: 20000 x 20000 is 400,000,000 pixels, and divided by 1024 that is 390,625. A file
    // with 100,000 bytes left is reported as too large, while one with 500,000 passes this part.
    // The other part allows for 3 bytes per pixel and divides the limit instead of multiplying the
    // pixels.
    if (pixels > kIESmallImagePixels &&
        (pixels > TIEBitmap::AllocationLimit() / 3 || (fReadBytes >= 0 && pixels / 1024 > uint64_t(fReadBytes)))) {
      IEReportTooLarge(w, h, uint64_t(std::max<int64_t>(fReadBytes, 0)));
      r = IETakeFailure();
    }
  }
  if (r.Kind == TIEFailure::None) {
    // Nobody said more: a reader found the data damaged; a writer refused what it was given.
    r.Kind = Save ? TIEFailure::Unsupported : TIEFailure::Damaged;
    if (Save) r.Detail = "the writer refused the image or its options";
  }
  LastFailure = std::move(r);
}

bool TImageIO::LoadFrame(const std::string& FileName, TIOFileType Type, const TLoadOptions& Options,
                         const TFrameReader& Reader, const std::function<void()>& Read) {
  // Anything left from an earlier operation would be taken for this one's cause. fReadBytes stays
  // at -1 if the file cannot even be opened.
  IEClearFailure();
  fReadBytes = -1;
  if (!PrepareBitmap()) {
    Aborting = true;
    TakeFailure(false);
    DoFinishWork();
    return false;
  }
  // The size in the record before the read is the last image's (or one a caller asks a reader to
  // scale to): only a size the reader put there is this file's.
  const int widthBefore = fParams->Width, heightBefore = fParams->Height;
  return FinishOnEveryWayOut(Aborting, [&] {
    // The failure is settled before DoFinishWork, so an OnFinishWork handler already finds
    // LastFailure filled in.
    TakeFailure(false, fParams->Width != widthBefore || fParams->Height != heightBefore);
    DoFinishWork();
  }, [&] {
    fParams->ResetInfo();
    // The count a reader leaves is the file's; one that counts nothing keeps the record's.
    const int wanted = fParams->ImageIndex(), count = fParams->ImageCount();
    // Zero marks "the reader did not count", which the checks after Read() rely on.
    fParams->SetImageCount(0);
    Read();
    // After a failed read the index is blamed only if the reader counted the images and the index
    // lies past them; otherwise its own reason stands. Asking for image 4 of a file with 3 becomes
    // NoSuchImage. Index 0 is not checked.
    if (wanted > 0 && (Aborting ? fParams->ImageCount() > 0 && wanted >= fParams->ImageCount()
                                : !HoldsImage(Type, wanted))) {
      Aborting = true;
      IEClearFailure();  // the reader's refusal of the index says less than this
      ReportNoSuchImage(wanted, std::max(fParams->ImageCount(), 1));
    }
    if (fParams->ImageCount() == 0) fParams->SetImageCount(count);
    // A read that ended with Aborting still records the name and type; one that threw does not get
    // here.
    fParams->FileName = FileName;
    fParams->FileType = Type;
    if (Reader && Options.SyncDpi) SyncViewDPI();
    Update();
  });
}

bool TImageIO::LoadFileFrame(const fs::path& FileName, TIOFileType Type, const TLoadOptions& Options,
                             const TFrameReader& Reader) {
  // A file that cannot be opened is a failed load.
  Aborting = true;
  // The file is opened inside the frame, so an open error also passes through TakeFailure and
  // DoFinishWork before it reaches the caller.
  return LoadFrame(FileName.string(), Type, Options, Reader, [&] {
    TIEWideFileStream fs(FileName, fmOpenRead | fmShareDenyWrite);
    std::unique_ptr<TIEBufferedReadStream> buffered;
    TStream* in = &fs;
    if (Options.BufferSize > 0) {
      buffered = std::make_unique<TIEBufferedReadStream>(fs, Options.BufferSize, true);
      in = buffered.get();
    }
    // Cleared only now that the file is open; from here on the reader decides about failure.
    Aborting = false;
    RunFrameReader(*in, Options, Reader);
  });
}

bool TImageIO::LoadStreamFrame(TStream& Stream, TIOFileType Type, const TLoadOptions& Options,
                               const TFrameReader& Reader) {
  // The stream is already open, so there is no open step that could fail. The record's file name
  // becomes empty.
  Aborting = false;
  return LoadFrame(std::string(), Type, Options, Reader, [&] { RunFrameReader(Stream, Options, Reader); });
}

void TImageIO::SaveFileFrame(const fs::path& FileName, TIOFileType Type, bool Convert24, const TFrameWriter& Writer) {
  // The image goes into a temporary file that replaces the target only after a complete write, so
  // a failed save keeps the old file. Aborting starts as true, so the early returns below count as
  // failures.
  Aborting = true;
  IEClearFailure();
  const auto finish = [this] {
    TakeFailure(true);
    DoFinishWork();
  };
  if (!PrepareBitmap()) {
    finish();
    return;
  }
  if (!Writer) {  // nothing could be written: leave the disk alone
    IEReportFailure(TIEFailure::Unsupported, "this build has no writer for the format");
    finish();
    return;
  }
  if (IEIsReadOnlyFile(FileName)) {  // the user protected it: the rename would replace it anyway
    IEReportFailure(TIEFailure::NoPermission, "the file is read-only");
    // This exit lies before the try block, so it has to call finish itself before throwing.
    finish();
    ThrowSaveError(FileName, "The file is read-only");
  }
  fs::path tmp;
  try {
    int writeError = 0;
    {
      // The inner block closes the stream before the file is removed or renamed.
      std::unique_ptr<TIEWideFileStream> out;
      try {
        // The name is stored before the file is opened, so the outer handler can delete the file
        // if opening it fails.
        tmp = IECreateSaveTemp(FileName);
        out = std::make_unique<TIEWideFileStream>(tmp, fmCreate);
      } catch (const EFCreateError& e) {
        // Name the file the caller asked for, with the system's reason.
        std::string what = e.what();
        // The reason is the text behind the quote, full stop and space that end the file name, the
        // same shape ThrowSaveError writes. Without that separator the reason is left empty.
        size_t cut = what.find("\". ");
        ThrowSaveError(FileName, cut == std::string::npos ? std::string() : what.substr(cut + 3));
      }
      Aborting = false;
      RunFrameWriter(*out, Convert24, Writer);
      // Must be read while the stream still exists; the test after the block needs it.
      writeError = out->LastWriteError();
    }
    std::error_code ec;
    if (Aborting && writeError) {  // the system refused the data (a full disk, a quota)
      fs::remove(tmp, ec);
      IEClearFailure();  // the writer's own word is a consequence
      // The report is picked up by TakeFailure when the outer handler calls finish, so LastFailure
      // names the system's reason.
      IEReportErrno(writeError);
      ThrowSaveError(FileName, std::strerror(writeError));
    }
    if (!Aborting) {
      ec = IECommitSaveTemp(tmp, FileName);
      if (ec) {
        // The text and the code are taken before the file is removed, because fs::remove writes
        // its own result into ec.
        const std::string why = ec.message();
        IEReportErrno(ec.value());
        Aborting = true;
        fs::remove(tmp, ec);
        ThrowSaveError(FileName, why);
      }
      // The record takes the new name only after the rename, so a failed save keeps the previous
      // one.
      fParams->FileName = FileName.string();
      fParams->FileType = Type;
    } else {
      // A writer that gave up without a system error raises no exception; the caller learns of it
      // from Aborting and LastFailure.
      fs::remove(tmp, ec);
    }
  } catch (...) {
    std::error_code ec;
    // The file may already be gone, which the error_code form tolerates. The name is empty when
    // creating the temporary file itself failed.
    if (!tmp.empty()) fs::remove(tmp, ec);
    Aborting = true;
    finish();
    throw;
  }
  finish();
}

void TImageIO::SaveStreamFrame(TStream& Stream, TIOFileType, bool Convert24, const TFrameWriter& Writer) {
  // There is no temporary copy here: bytes written before a failure stay in the stream. The
  // record's file name and type are not changed by a stream save.
  Aborting = false;
  IEClearFailure();
  const auto finish = [this] {
    TakeFailure(true);
    DoFinishWork();
  };
  if (!PrepareBitmap()) {
    Aborting = true;
    finish();
    return;
  }
  if (!Writer) {
    IEReportFailure(TIEFailure::Unsupported, "this build has no writer for the format");
    Aborting = true;
    finish();
    return;
  }
  FinishOnEveryWayOut(Aborting, finish, [&] { RunFrameWriter(Stream, Convert24, Writer); });
}

// ---- dispatch by type ------------------------------------------------------------------

bool TImageIO::LoadFileByType(const fs::path& FileName, TIOFileType Type) {
  const TFormatOps& ops = FormatOps(Type);
  if (ops.LoadFile) return ops.LoadFile(*this, FileName);
  // Without a loader the frame still runs with a null reader, so the file is opened and a missing
  // one raises its own error. The finish notification is sent as usual.
  return LoadFileFrame(FileName, Type, {}, nullptr);
}

bool TImageIO::LoadStreamByType(TStream& Stream, TIOFileType Type) {
  const TFormatOps& ops = FormatOps(Type);
  if (ops.LoadStream) return ops.LoadStream(*this, Stream);
  if (Type == ioIEV || Type == ioALL) {  // these need a view's layer and object support
    Aborting = true;
    LastFailure = NoReader();
    return false;
  }
  return LoadStreamFrame(Stream, Type, {}, nullptr);
}

void TImageIO::SaveFileByType(const fs::path& FileName, TIOFileType Type) {
  const TFormatOps& ops = FormatOps(Type);
  if (ops.SaveFile) return ops.SaveFile(*this, FileName);
  // A null writer makes the frame report Unsupported before it touches the disk.
  SaveFileFrame(FileName, Type, false, nullptr);
}

void TImageIO::SaveStreamByType(TStream& Stream, TIOFileType Type) {
  const TFormatOps& ops = FormatOps(Type);
  if (ops.SaveStream) return ops.SaveStream(*this, Stream);
  SaveStreamFrame(Stream, Type, false, nullptr);
}

namespace {
bool IsFileLoaderType(int t, bool withRaw) {
  // The numbers are file type codes, as in the table of SaveToFile, where 16 is .wbmp and 24 is
  // .psd. Code 21 counts only when the caller names the format: LoadFromFile passes false and
  // LoadFromFileFormat passes true.
  return (t >= 1 && t <= 14) || t == 16 || t == 19 || t == 20 || (withRaw && t == 21) || (t >= 24 && t <= 29);
}
bool IsStreamLoaderType(int t, bool byFormat) {
  // Codes 16 and 21 are accepted only when the caller names the format, not after detection.
  return (t >= 1 && t <= 8) || (t >= 11 && t <= 14) || t == 19 || t == 20 || (t >= 24 && t <= 29) ||
         (byFormat && (t == 16 || t == 21));
}
}  // namespace

// ---- external rows ---------------------------------------------------------------------

bool TImageIO::ExternalLoadFile(const fs::path& FileName, TIEFileFormatInfo& Row, bool FromLoadFromFile) {
  IEClearFailure();
  // The record is emptied first, so a failed load does not keep the previous file's name and type.
  fParams->ResetInfo();
  fParams->FileName.clear();
  fParams->FileType = 0;
  if (!HasRealReader(Row)) {
    Aborting = true;
    LastFailure = NoReader();
    if (!FromLoadFromFile) DoFinishWork();
    return false;
  }
  Aborting = true;
  if (!PrepareBitmap()) {
    TakeFailure(false);
    if (!FromLoadFromFile) DoFinishWork();
    return false;
  }
  bool result = false;
  try {
    TIEWideFileStream fs(FileName, fmOpenRead | fmShareDenyWrite);
    Aborting = false;
    TProgressRec pr = MakeProgress();
    // Set before the read, so the reader finds the name and type in the record it is given.
    fParams->FileName = FileName.string();
    fParams->FileType = Row.FileType;
    // Under LoadFromFile a reader's exception becomes a plain false result, and an aborted image
    // is neither resized nor passed to the view's resolution. In a direct call the exception goes
    // on to the caller through the handler below.
    if (FromLoadFromFile) {
      try {
        Row.ReadFunction(fs, *fIEBitmap, *fParams, pr, false);
      } catch (...) {
        Aborting = true;
      }
      if (!Aborting) {
        if (AutoAdjustDPI) AutoAdjustDpi();
        SyncViewDPI();
      }
    } else {
      Row.ReadFunction(fs, *fIEBitmap, *fParams, pr, false);
      if (AutoAdjustDPI) AutoAdjustDpi();
      SyncViewDPI();
    }
    result = !Aborting;
    Update();
  } catch (...) {
    Aborting = true;
    // Called inside the handler, so that TakeFailure can look at the exception.
    TakeFailure(false);
    DoFinishWork();
    throw;
  }
  TakeFailure(false);
  DoFinishWork();
  return result;
}

bool TImageIO::ExternalLoadStream(TStream& Stream, TIEFileFormatInfo& Row) {
  IEClearFailure();
  fParams->ResetInfo();
  fParams->FileName.clear();
  fParams->FileType = 0;
  if (!HasRealReader(Row)) {
    Aborting = true;
    LastFailure = NoReader();
    DoFinishWork();
    return false;
  }
  Aborting = false;
  if (!PrepareBitmap()) {
    Aborting = true;  // a false result never reads as success
    TakeFailure(false);
    DoFinishWork();
    return false;
  }
  return FinishOnEveryWayOut(Aborting, [this] {
    TakeFailure(false);
    DoFinishWork();
  }, [&] {
    TProgressRec pr = MakeProgress();
    fParams->FileType = Row.FileType;
    Row.ReadFunction(Stream, *fIEBitmap, *fParams, pr, false);
    if (AutoAdjustDPI) AutoAdjustDpi();
    SyncViewDPI();
    Update();
  });
}

void TImageIO::ExternalSave(TStream* Stream, const fs::path* FileName, TIEFileFormatInfo* Row) {
  // A built-in row's placeholder writer would report an empty result as success.
  if (!Row || !HasRealWriter(*Row)) {
    Aborting = true;
    LastFailure = NoWriter();
    return;
  }
  auto writer = [Row](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) {
    Row->WriteFunction(s, b, p, pr);
  };
  // A file name wins over a stream, so Stream may be null only when FileName is given. External
  // writers receive 24-bit or 1-bit pixels, as the true argument asks for the conversion.
  if (FileName) SaveFileFrame(*FileName, Row->FileType, true, writer);
  else SaveStreamFrame(*Stream, Row->FileType, true, writer);
}

// ---- dispatchers -----------------------------------------------------------------------

bool TImageIO::LoadFromFile(const fs::path& FileName, int ImageFormat) {
  // True here means that the call was queued, not that the image was loaded; the outcome shows
  // later in Aborting and LastFailure. The arguments are copied into the queued call.
  if (QueueAsyncCall(ieLoadSaveFileIFRetBool, [this, FileName, ImageFormat] { LoadFromFile(FileName, ImageFormat); }))
    return true;
  if (!fIEBitmap) return false;
  LastFailure = TIEFailureReason();
  if (FileName.empty()) {
    Aborting = true;
    LastFailure = {TIEFailure::System, std::strerror(ENOENT)};  // as opening "" says
    DoFinishWork();
    return false;
  }
  if (UrlKind(FileName.string()) != 0) return LoadFromURL(FileName.string());
  const TIOFileType media = IEMediaFileType(FileName);
  if (media == ioAVI) return LoadVideoFrame(FileName, ioAVI);
  // A positive code names the format. Zero and negative codes go by the extension, and -9 also
  // allows a second try by content if that fails.
  if (ImageFormat > 0) return LoadFromFileFormat(FileName, ImageFormat);
  TIEFileFormatInfo* row = FormatInfoByExtension(IEExtractFileExtLower(FileName));
  if (!row && media != 0) return LoadVideoFrame(FileName, media);
  bool result = false;
  bool noReader = false;
  // The exception is held back because a retry by content may still succeed; it is raised again
  // only if that does not happen.
  std::exception_ptr error;
  try {
    if (!row) {
      Aborting = true;
      LastFailure = NoReader();
      DoFinishWork();
    } else if (row->InternalFormat && IsFileLoaderType(row->FileType, false)) {
      result = LoadFileByType(FileName, row->FileType);
    } else if (!HasRealReader(*row)) {
      fParams->FileName.clear();
      fParams->FileType = 0;
      fParams->ResetInfo();
      // The failure is announced at the end, after a possible retry, so that a successful retry is
      // not preceded by a failure notice.
      noReader = true;
    } else {
      result = ExternalLoadFile(FileName, *row, true);
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (!result && ImageFormat == -9) {
    TIOFileType t = DetectFileType(FileName, false);
    // A BMP file named photo.jpg is first tried as JPEG. When that fails, detection says BMP,
    // which differs from the row's type, so it is loaded as BMP. If detection confirms the type
    // that just failed, nothing is tried again.
    if (!(row && t == row->FileType) && t != 0) {
      Aborting = false;
      result = LoadFromFileFormat(FileName, t);
      // A retry that found no loader must not leave a failure looking like success.
      if (!result) Aborting = true;
      if (result) error = nullptr;
    }
  }
  if (error) {
    Aborting = true;
    std::rethrow_exception(error);
  }
  if (!result && noReader) {
    Aborting = true;
    LastFailure = NoReader();
    DoFinishWork();
  }
  return result;
}

bool TImageIO::LoadFromFileFormat(const fs::path& FileName, int FileFormat) {
  if (QueueAsyncCall(ieLoadSaveFileFFRetBool, [this, FileName, FileFormat] { LoadFromFileFormat(FileName, FileFormat); }))
    return true;
  TIEFileFormatInfo* row = FormatInfoByType(FileFormat);
  if (!row) return false;
  if (row->InternalFormat) {
    if (IsFileLoaderType(FileFormat, true)) return LoadFileByType(FileName, FileFormat);
    // The code is -1 and not -9: the retry by content would call this method again, and the two
    // could go on calling each other without end.
    return LoadFromFile(FileName, -1);
  }
  return ExternalLoadFile(FileName, *row, false);
}

bool TImageIO::LoadFromFileAuto(const fs::path& FileName) {
  // Content decides first and the extension is the fallback. Detection runs at once on the calling
  // thread; queuing happens inside the load that follows.
  TIOFileType t = DetectFileType(FileName, false);
  if (t != 0) return LoadFromFileFormat(FileName, t);
  return LoadFromFile(FileName, -1);
}

bool TImageIO::LoadFromStream(TStream& Stream) {
  // The stream is captured by pointer, so the caller must keep it alive and leave it alone until
  // the queued load has ended.
  if (QueueAsyncCall(ieLoadSaveStreamRetBool, [this, s = &Stream] { LoadFromStream(*s); })) return true;
  int64_t p = Stream.Position();
  TIOFileType t = DetectStreamType(Stream);
  TIEFileFormatInfo* row = FormatInfoByType(t);
  if (!row) {
    Aborting = true;
    LastFailure = NoReader();
    return false;
  }
  Stream.SetPosition(p);
  if (row->InternalFormat) {
    if (IsStreamLoaderType(t, false) || t == ioWMF || t == ioEMF) return LoadStreamByType(Stream, t);
    Aborting = true;
    LastFailure = NoReader();
    return false;
  }
  return ExternalLoadStream(Stream, *row);
}

bool TImageIO::LoadFromStreamFormat(TStream& Stream, int FileFormat) {
  if (QueueAsyncCall(ieLoadSaveStreamFTRetBool, [this, s = &Stream, FileFormat] { LoadFromStreamFormat(*s, FileFormat); }))
    return true;
  // Zero means that the type is to be detected from the content.
  if (FileFormat == 0) return LoadFromStream(Stream);
  TIEFileFormatInfo* row = FormatInfoByType(FileFormat);
  if (!row) {
    Aborting = true;
    LastFailure = NoReader();
    return false;
  }
  if (row->InternalFormat) {
    if (IsStreamLoaderType(FileFormat, true)) return LoadStreamByType(Stream, FileFormat);
    // Metafiles go through detection, so the content and not the given code picks the loader.
    if (FileFormat == ioWMF || FileFormat == ioEMF) return LoadFromStream(Stream);
    Aborting = true;
    LastFailure = NoReader();
    return false;
  }
  return ExternalLoadStream(Stream, *row);
}

void TImageIO::SaveToFile(const fs::path& FileName, int ImageFormat) {
  if (QueueAsyncCall(ieLoadSaveFileIF, [this, FileName, ImageFormat] { SaveToFile(FileName, ImageFormat); })) return;
  LastFailure = TIEFailureReason();
  if (FileName.empty()) return;
  const std::string ext = IEExtractFileExtLower(FileName);
  struct Line {
    int code;
    std::initializer_list<const char*> exts;
  };
  static const Line table[] = {
      {3, {".jpg", ".jpeg", ".jpe", ".jif"}},
      {13, {".jp2", ".jpf"}},
      {14, {".j2k", ".jpc", ".j2c"}},
      {4, {".pcx"}},
      {19, {".dcx"}},
      {2, {".gif"}},
      {1, {".tif", ".tiff", ".fax", ".g3f", ".g3n"}},
      {8, {".png"}},
      {5, {".bmp", ".dib", ".rle"}},
      {11, {".tga", ".targa", ".vda", ".icb", ".vst", ".win"}},
      {12, {".pxm", ".pbm", ".pgm", ".ppm", ".pnm"}},
      {6, {".ico"}},
      {16, {".wbmp"}},
      {17, {".ps", ".eps"}},
      {18, {".pdf"}},
      {24, {".psd", ".psb"}},
      {26, {".lyr"}},
      {29, {".hdp", ".wdp", ".jxr"}},
      {28, {".dcm", ".dic", ".dicom", ".v2"}},
  };
  // A caller's code wins over the name's extension.
  for (const Line& l : table)
    if (ImageFormat == l.code) return SaveFileByType(FileName, l.code);
  // Reached when ImageFormat matches no code in the table. Saving scan.png with code 3 writes a
  // JPEG file, while code -1 gets here and writes PNG.
  for (const Line& l : table)
    for (const char* e : l.exts)
      if (ext == e) return SaveFileByType(FileName, l.code);
  // Vector-object files need the view's layer and object support, which no view here has.
  if (ImageFormat == ioALL || ext == ".all") {
    Aborting = true;
    LastFailure = NoWriter();
    return;
  }
  // A negative code looks the row up by extension, any other by type. This is how formats outside
  // the table are found.
  TIEFileFormatInfo* row = ImageFormat < 0 ? FormatInfoByExtension(ext) : FormatInfoByType(ImageFormat);
  // A built-in format reached by one of its rarer extensions (".xif", ".pix") is saved by
  // the format's own writer, not by the row's marker.
  if (row && row->InternalFormat) return SaveFileByType(FileName, row->FileType);
  ExternalSave(nullptr, &FileName, row);
}

void TImageIO::SaveToStream(TStream& Stream, int FileType) {
  if (QueueAsyncCall(ieLoadSaveStreamFF, [this, s = &Stream, FileType] { SaveToStream(*s, FileType); })) return;
  // A stream has no extension, so the code alone decides. The list holds the same codes as the
  // table in SaveToFile; a format added to one belongs in the other too.
  switch (FileType) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 8: case 11: case 12: case 13: case 14:
    case 16: case 17: case 18: case 19: case 24: case 26: case 28: case 29:
      return SaveStreamByType(Stream, FileType);
    default:
      break;
  }
  TIEFileFormatInfo* row = FormatInfoByType(FileType);
  if (row && row->InternalFormat && FileType == ioBMPRAW) return SaveStreamByType(Stream, FileType);
  ExternalSave(&Stream, nullptr, row);
}

bool TImageIO::LoadFromURL(const std::string& URL) {
  if (QueueAsyncCall(ieLoadFromURLRetBool, [this, URL] { LoadFromURL(URL); })) return true;
  Aborting = false;
  TMemoryStream data;
  std::string ext;
  // The options are copied, so the stop flag set for this download does not remain in
  // DownloadOptions.
  TIEDownloadOptions options = DownloadOptions;
  options.StopRequest = AsyncStopFlag();
  bool ok = false;
  try {
    ok = DownloadToStream(URL, data, ProxyAddress, ProxyUser, ProxyPassword,
                          [this](void* sender, int per) { DoIntProgress(sender, per); }, this, Aborting, ext, options);
  } catch (...) {
    Aborting = true;
    DoFinishWork();
    throw;
  }
  if (!ok) {
    Aborting = true;
    DoFinishWork();
    return false;
  }
  // Detection starts at the current position, so the downloaded data has to be rewound first.
  data.SetPosition(0);
  // The data is local to this method, so the nested load must have ended before it returns. The
  // format is found from the content.
  return LoadFromStream(data);
}
