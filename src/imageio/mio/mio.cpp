/*
 * Moves images between a thumbnail grid and multi-image files by way of the installed format
 * modules. Loads from a file, URL or buffer are reduced to a format and a stream, which go to the
 * page loop, the GIF loop or a single-image load through TImageIO. Inserting a thumbnail makes the
 * grid call back into this component, which adds the matching parameter record, so the loops can
 * fetch that record straight after the insert. Saves pass the chosen grid images to one document
 * writer, and the file forms place a temporary file and a rename around it. Aborting carries
 * failure and cancellation through all of these steps.
 */
#include "imageio/mio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/exceptions.h"
#include "platform/savetemp.h"
#include "platform/settings.h"
#include "platform/streams.h"
#include "platform/textutil.h"

namespace fs = std::filesystem;

// ---- format seams -------------------------------------------------------------------------

namespace {

// Only the ends are trimmed: for "  a b " the loops stop at a = 2 and b = 5, which gives "a b".
// The casts matter because isspace is undefined for negative char values, which bytes above 127
// have where char is signed.
std::string Trimmed(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  for (size_t i = 0; prefix[i]; ++i)
    if (i >= s.size() || std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// Takes over the mask in either case: one of the bitmap's size goes into the bitmap, one that is
// empty or of another size is dropped, and the caller's pointer is null afterwards.
void MaskToAlpha(TIEBitmap& b, std::unique_ptr<TIEMask>& mask) {
  if (mask && !mask->IsEmpty() && mask->Width() == b.Width() && mask->Height() == b.Height())
    b.CopyFromTIEMask(*mask);
  mask.reset();
}

// Locks the grid's painting for the life of a load.
class TPaintLock {
public:
  // The view may be null, so callers that can run without a grid, such as LoadFromFiles, need no
  // test of their own.
  explicit TPaintLock(TImageMView* v) : v_(v) {
    if (v_) v_->LockPaint();
  }
  ~TPaintLock() {
    if (v_) v_->UnlockPaint();
  }
  // Not copyable, because a copy would unlock the same grid a second time when it is destroyed.
  TPaintLock(const TPaintLock&) = delete;
  TPaintLock& operator=(const TPaintLock&) = delete;

private:
  TImageMView* v_;
};

}  // namespace

const TMIOFormat& MIOFormat(TIOFileType Type) {
  // Static, so that the reference returned for a type without a module stays valid after the call.
  static const TMIOFormat none{};
  const TIEFormatModule* m = FormatModule(Type);
  return m ? m->Pages : none;
}

// Starts from a copy of the installed module, so its single-image functions survive and only Pages
// is replaced. The type is set again because a module made from nothing has none yet.
void SetMIOFormat(TIOFileType Type, const TMIOFormat& Format) {
  TIEFormatModule m;
  if (const TIEFormatModule* old = FormatModule(Type)) m = *old;
  m.FileType = Type;
  m.Pages = Format;
  // True when neither the old single-image functions nor the new Pages offer anything. Setting an
  // empty Pages on a module that held nothing else therefore uninstalls it, while a module that
  // still has Read or Write stays.
  const bool bare = !m.Read && !m.Write && !m.IsStream && !m.ReadParams && !m.FrameCount && !Format.PageCount &&
                    !Format.ReadPage && !Format.GifFrame && !Format.Writer;
  if (bare)
    RemoveFormatModule(Type);
  else
    InstallFormatModule(m);
}

// ---- the grid and its records -------------------------------------------------------------

// Shared with the handler installed in the grid: the grid keeps calling the handler after this
// component detached or died, so the handler checks the link first.
struct TImageMIO::ChangeLink {
  // Null once the component has let go of the grid; the handlers test it before each use.
  TImageMIO* Owner = nullptr;
};

TImageMIO::~TImageMIO() { Detach(); }

// The structure handler stays in the grid's chain, since others may have chained theirs behind it;
// clearing Owner turns it into a plain pass-through. The handler owns a share of the link, so the
// link outlives this component's own reference. OnLoadImage is not chained and is simply removed.
void TImageMIO::Detach() {
  if (fLink) fLink->Owner = nullptr;
  if (fImageMView) fImageMView->OnLoadImage = nullptr;
  fLink.reset();
  fImageMView = nullptr;
}

void TImageMIO::SetAttachedMView(TImageMView* View) {
  // Attaching the same grid again must do nothing, or its changes would reach this component
  // through a second handler.
  if (View == fImageMView) return;
  Detach();
  if (!View) return;
  fImageMView = View;
  fLink = std::make_shared<ChangeLink>();
  fLink->Owner = this;
  // Others (the viewer's own lists) may follow the same grid: keep their handler in the chain.
  View->OnStructureChange = [link = fLink, previous = View->OnStructureChange](TImageMView::ChangeKind k, int a,
                                                                              int b) {
    // Earlier followers hear of the change first, and they do so even after this component has
    // detached.
    if (previous) previous(k, a, b);
    if (link->Owner) link->Owner->MViewBitmapChanged(k, a, b);
  };
  while (ParamsCount() < View->ImageCount()) InsertParams(ParamsCount());
  // Images added to be loaded when viewed are loaded by this component when the grid shows them.
  View->OnLoadImage = [link = fLink](int idx, const std::string& file, int index) {
    return link->Owner && link->Owner->LoadViewedImage(idx, file, index);
  };
}

// Loads into a separate TImageIO first, so a failure leaves the grid's item and its record as they
// were. Only after success does the record take the loaded parameters and the item the bitmap.
bool TImageMIO::LoadViewedImage(int idx, const std::string& file, int index) {
  TIOParamsVals* params = GetParams(idx);
  if (!fImageMView || !params) return false;
  TImageIO io;
  io.Params().SetImageIndex(index);
  io.Params().IsNativePixelFormat = NativePixelFormat;
  io.AutoAdjustDPI = AutoAdjustDPI;
  io.FilteredAdjustDPI = FilteredAdjustDPI;
  io.SetDefaultDitherMethod(DefaultDitherMethod);
  bool ok = false;
  try {
    ok = io.LoadFromFile(file) && !io.IEBitmap()->IsEmpty();
  } catch (const std::exception&) {  // a file that vanished or cannot be opened: no picture
    ok = false;
  }
  if (!ok) return false;
  // Kept aside and put back after StoreImage, so the name under which the grid knows the image is
  // the same before and after the load.
  const std::string gridName = fImageMView->ImageFileName(idx);
  params->Assign(io.Params());
  // Assign brought along the image's index within its file; in the grid's records the index is the
  // position in the grid.
  params->SetImageIndex(idx);
  auto bitmap = std::make_unique<TIEBitmap>();
  bitmap->Swap(*io.IEBitmap());
  StoreImage(idx, std::move(bitmap), 0);
  fImageMView->SetImageFileName(idx, gridName);
  fImageMView->Update();
  return true;
}

void TImageMIO::Notification(TImageMView* Removed) {
  if (Removed && Removed == fImageMView) Detach();
}

TIOParamsVals* TImageMIO::GetParams(int idx) {
  if (idx < 0 || idx >= ParamsCount()) return nullptr;
  // Each record is a separate heap object, so a pointer handed out stays good while other records
  // are inserted, moved or swapped, and ends only when its own record is removed.
  return fParams[size_t(idx)].get();
}

// Keeps the rule that fParams[i] describes grid image i. The loads rely on it: they insert a
// thumbnail and at once dereference GetParams for the same position without a null test.
void TImageMIO::MViewBitmapChanged(TImageMView::ChangeKind Kind, int Idx, int P1) {
  switch (Kind) {
    case TImageMView::ckInsert: InsertParams(Idx); break;
    case TImageMView::ckDelete: DeleteParams(Idx); break;
    case TImageMView::ckMove: MoveParams(Idx, P1); break;
    case TImageMView::ckSwap: SwapParams(Idx, P1); break;
    case TImageMView::ckClear: fParams.clear(); break;
  }
}

// A new record inherits the compression settings of the record now at idx, the one it pushes back,
// or of the last record when it goes to the end. The first record of an empty list keeps its
// defaults.
void TImageMIO::InsertParams(int idx) {
  auto p = std::make_unique<TIOParamsVals>(nullptr);
  const int n = ParamsCount();
  if (n > 0) p->AssignCompressionInfo(idx >= 0 && idx < n ? *fParams[size_t(idx)] : *fParams.back());
  if (idx >= 0 && idx < n) fParams.insert(fParams.begin() + idx, std::move(p));
  else fParams.push_back(std::move(p));
}

void TImageMIO::DeleteParams(int idx) {
  if (idx >= 0 && idx < ParamsCount()) fParams.erase(fParams.begin() + idx);
}

// p1 is a position in the list after the record has been taken out. With A B C D, moving 0 to 2
// first leaves B C D and then gives B C A D. A target of 3 inserts at the very end, and one of 4
// or more is appended.
void TImageMIO::MoveParams(int idx, int p1) {
  const int n = ParamsCount();
  if (idx < 0 || idx >= n || p1 < 0 || p1 == idx) return;
  auto p = std::move(fParams[size_t(idx)]);
  fParams.erase(fParams.begin() + idx);
  if (p1 < n) fParams.insert(fParams.begin() + p1, std::move(p));
  else fParams.push_back(std::move(p));
}

void TImageMIO::SwapParams(int idx, int p1) {
  const int n = ParamsCount();
  if (idx < 0 || idx >= n || p1 < 0 || p1 >= n) return;
  std::swap(fParams[size_t(idx)], fParams[size_t(p1)]);
}

void TImageMIO::Update() {
  if (fImageMView) fImageMView->Update();
}

void TImageMIO::DoFinishWork() {
  if (OnProgress) OnProgress(this, 100);
  if (OnFinishWork) OnFinishWork(this);
}

void TImageMIO::ReportProgress(int per) {
  if (OnProgress) OnProgress(this, per);
}

// With a selection the new image takes the selected one's place and pushes it back; without one it
// is appended. The loops ask for this once and then count upwards themselves, so pages stay in
// file order.
int TImageMIO::InsertPosition() const {
  if (!fImageMView) return 0;
  const int s = fImageMView->SelectedImage();
  return s >= 0 ? s : fImageMView->ImageCount();
}

// Needs an attached grid and a valid position. The resolution and name are copied out of the
// record, so the caller has to fill the record first. A name the item already has is kept.
void TImageMIO::StoreImage(int p, std::unique_ptr<TIEBitmap> Bitmap, int DelayMs) {
  TImageMView::Item& it = fImageMView->GetItem(p);
  it.bitmap = std::move(Bitmap);
  it.delayTime = DelayMs;
  if (TIOParamsVals* params = GetParams(p)) {
    it.dpiX = params->DpiX();
    it.dpiY = params->DpiY();
    if (it.fileName.empty()) it.fileName = params->FileName;
  }
}

// The extension arrives in lower case, so ".TIF" and ".tif" are treated alike. On ioUnknown a load
// goes on to the general extension table, while SaveToFile gives up.
int TImageMIO::MultiFileTypeByExtension(const fs::path& FileName) {
  const std::string e = IEExtractFileExtLower(FileName);
  if (e == ".gif") return ioGIF;
  if (e == ".tif" || e == ".tiff" || e == ".fax" || e == ".g3f" || e == ".g3n") return ioTIFF;
  if (e == ".avi") return ioAVI;
  if (e == ".ps" || e == ".eps") return ioPS;
  if (e == ".pdf") return ioPDF;
  if (e == ".dcx") return ioDCX;
  if (e == ".ico") return ioICO;
  if (e == ".dcm" || e == ".dicom" || e == ".dic" || e == ".v2") return ioDICOM;
  return ioUnknown;
}

// ---- loads --------------------------------------------------------------------------------

template <class Fn>
bool TImageMIO::FileLoad(const fs::path& FileName, Fn&& StreamLoad) {
  // Cleared before the file is opened, so an exception from opening it does not leave the flag of
  // an earlier load behind.
  Aborting = false;
  TIEWideFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
  TIEBufferedReadStream stream(file, 65536);
  // Clears the name on return and on an exception alike. The name has to stay set while StreamLoad
  // runs, because the loops copy it into each record.
  struct Loading {
    TImageMIO& m;
    ~Loading() { m.fLoadingFileName.clear(); }
  } loading{*this};
  fLoadingFileName = FileName.string();
  const bool ok = StreamLoad(stream);
  LastFilename = FileName.string();
  return ok;
}

bool TImageMIO::LoadFromFileTIFF(const fs::path& F) {
  return FileLoad(F, [this](TStream& s) { return LoadFromStreamTIFF(s); });
}
bool TImageMIO::LoadFromFileGIF(const fs::path& F) {
  return FileLoad(F, [this](TStream& s) { return LoadFromStreamGIF(s); });
}
bool TImageMIO::LoadFromFileICO(const fs::path& F) {
  return FileLoad(F, [this](TStream& s) { return LoadFromStreamICO(s); });
}
bool TImageMIO::LoadFromFileDCX(const fs::path& F) {
  return FileLoad(F, [this](TStream& s) { return LoadFromStreamDCX(s); });
}
bool TImageMIO::LoadFromFileDICOM(const fs::path& F) {
  return FileLoad(F, [this](TStream& s) { return LoadFromStreamDICOM(s); });
}

bool TImageMIO::LoadFromStreamTIFF(TStream& Stream) { return LoadPages(Stream, ioTIFF); }
bool TImageMIO::LoadFromStreamICO(TStream& Stream) { return LoadPages(Stream, ioICO); }
bool TImageMIO::LoadFromStreamDCX(TStream& Stream) { return LoadPages(Stream, ioDCX); }
bool TImageMIO::LoadFromStreamDICOM(TStream& Stream) { return LoadPages(Stream, ioDICOM); }

// Reads page j by rewinding to the start position and passing j as the image index, until j + 1
// reaches the page count. If a page fails, its thumbnail is removed and the loop ends, but the
// pages before it stay in the grid although the result is false.
bool TImageMIO::LoadPages(TStream& Stream, TIOFileType Type) {
  Aborting = false;
  if (!fImageMView) return false;
  const TMIOFormat& fmt = MIOFormat(Type);
  // TIFF needs no PageCount: its reader returns the number of pages along with each page, so the
  // count is known only after the first read.
  if (Type == ioTIFF ? !fmt.ReadPageCounting : (!fmt.ReadPage || !fmt.PageCount)) {
    // The format's reader is not part of this build.
    Aborting = true;
    DoFinishWork();
    return false;
  }
  {
    TPaintLock lock(fImageMView);
    const int64_t start = Stream.Position();
    int count = 0;
    if (Type != ioTIFF) {
      count = fmt.PageCount(Stream);
      // Counting moved the stream; each page read has to begin where the file's data begins, which
      // need not be position 0.
      Stream.SetPosition(start);
      // A count read from a damaged directory must not drive the loop far past the data.
      count = std::clamp(count, 0, 65535);
    }
    int p = InsertPosition();
    for (int j = 0;; ++j) {
      // Runs the grid's change handler, which creates the record fetched below.
      fImageMView->InsertImage(p);
      auto bitmap = std::make_unique<TIEBitmap>();
      TIOParamsVals& params = *GetParams(p);
      Stream.SetPosition(start);
      params.SetImageIndex(j);
      params.IsNativePixelFormat = NativePixelFormat;
      TProgressRec progress(Aborting);
      std::unique_ptr<TIEMask> mask;
      bool raised = false;
      try {
        if (Type == ioTIFF) {
          count = fmt.ReadPageCounting(Stream, *bitmap, params, progress, mask);
        } else {
          fmt.ReadPage(Stream, *bitmap, params, progress, mask);
        }
      } catch (const std::exception&) {
        raised = true;
      }
      if (raised && Type == ioDICOM) {
        // A DICOM frame that cannot be decoded leaves no empty thumbnail; the next frames still load.
        fImageMView->DeleteImage(p);
        if (j + 1 >= count) break;
        continue;
      }
      if (raised) Aborting = true;  // damaged data that the reader did not catch itself
      MaskToAlpha(*bitmap, mask);
      KeepUnappliedInputProfile(params, *bitmap);
      // Done before CorrectPixelAspect, which is given the same record, and before StoreImage
      // copies the resolution from it into the grid item.
      if (Type == ioTIFF || Type == ioDCX || Type == ioDICOM) ApplyDefaultDpiTo(params);
      if (AutoAdjustDPI && !Aborting) {
        if (auto fixed = TImageIO::CorrectPixelAspect(*bitmap, params, FilteredAdjustDPI)) bitmap = std::move(fixed);
      }
      // While reading, the index meant the page within the file; from here on it is the position
      // in the grid. Page 0 loaded in front of image 2 ends with index 2.
      params.SetImageIndex(p);
      params.FileType = Type;
      params.FileName = fLoadingFileName;
      if (Aborting) {
        if (Type == ioTIFF && AllowMalformedPages) {
          Aborting = false;
        } else {
          fImageMView->DeleteImage(p);
          break;
        }
      }
      // A count of 0 means that the file holds no page, so the placeholder goes and the loop ends
      // without setting Aborting. For DCX and DICOM the result of the one read is stored even
      // then.
      if ((Type == ioTIFF || Type == ioICO) && count == 0) fImageMView->DeleteImage(p);
      else StoreImage(p, std::move(bitmap), 100);
      // With four pages this reports 0, 25, 50 and 75; DoFinishWork adds the 100. The 64-bit
      // product keeps large page numbers from overflowing.
      if (count > 0) ReportProgress(int(int64_t(j) * 100 / count));
      // A progress handler may have set Aborting just now. The page is already stored and stays;
      // only the rest is skipped.
      if (Aborting) break;
      ++p;
      if (j + 1 >= count) break;
    }
    Update();
  }
  DoFinishWork();
  return !Aborting;
}

// Has its own loop because the frames of an animation build on each other: each decoded frame goes
// through one canvas that lives for the whole load, and the picture it returns is what the grid
// stores.
bool TImageMIO::LoadFromStreamGIF(TStream& Stream) {
  Aborting = false;
  if (!fImageMView) return false;
  const TGifFrameDecoder decode = MIOFormat(ioGIF).GifFrame;
  if (!decode) {
    Aborting = true;
    DoFinishWork();
    return false;
  }
  {
    TPaintLock lock(fImageMView);
    const int64_t start = Stream.Position();
    const std::unique_ptr<TIEFrameCanvas> canvas = NewGifCanvas();
    // Milliseconds, used until a frame brings a delay of its own. Frames with delays 0, 5 and 0
    // are stored with 100, 50 and 50 ms, since a frame without a delay repeats the last one seen.
    int lastDelay = 100;
    int p = InsertPosition();
    for (int j = 0;; ++j) {
      fImageMView->InsertImage(p);
      auto frame = std::make_unique<TIEBitmap>();
      TIOParamsVals& params = *GetParams(p);
      Stream.SetPosition(start);
      params.SetImageIndex(j);
      params.IsNativePixelFormat = NativePixelFormat;
      TProgressRec progress(Aborting);
      std::unique_ptr<TIEMask> mask;
      int count = 0;
      try {
        decode(Stream, *frame, count, params, progress, false, mask, false);
      } catch (const std::exception&) {
        Aborting = true;
      }
      count = std::max(count, 0);
      // A decoder that returns without an error but also without pixels counts as failed.
      if (!Aborting && (frame->Width() == 0 || frame->Height() == 0)) Aborting = true;
      std::unique_ptr<TIEBitmap> store;
      if (!Aborting) {
        // Noted before the mask and the canvas can change the format, so the stored picture can be
        // turned back into the format the decoder delivered.
        const TIEPixelFormat framePf = frame->PixelFormat();
        MaskToAlpha(*frame, mask);
        if (AutoAdjustDPI) {
          if (auto fixed = TImageIO::CorrectPixelAspect(*frame, params, FilteredAdjustDPI)) frame = std::move(fixed);
        }
        // A single frame has nothing to be combined with and is stored as decoded.
        if (count >= 2) {
          store = std::make_unique<TIEBitmap>(canvas->AddFrame(*frame, params));
        } else {
          store = std::move(frame);
        }
        if (store->PixelFormat() != framePf && framePf != ienull) store->ConvertToPixelFormat(framePf);
      }
      params.SetImageIndex(p);
      params.FileType = ioGIF;
      params.FileName = fLoadingFileName;
      if (Aborting) {
        fImageMView->DeleteImage(p);
        break;
      }
      if (count == 0) {
        fImageMView->DeleteImage(p);
      } else {
        int delay = lastDelay;
        if (params.GIF_DelayTime >= 1) lastDelay = delay = params.GIF_DelayTime * 10;
        StoreImage(p, std::move(store), delay);
        fImageMView->SetImageBackground(p, params.GIF_Background);
      }
      if (count > 0) ReportProgress(int(int64_t(j) * 100 / count));
      ++p;
      if (j + 1 >= count) break;
    }
    Update();
  }
  DoFinishWork();
  return !Aborting;
}

// Needs an attached grid, which the callers check. It sets Aborting on failure but does not clear
// it on success, so callers clear it beforehand.
bool TImageMIO::LoadOneImage(const std::function<bool(TImageIO&)>& Load) {
  const int p = InsertPosition();
  fImageMView->InsertImage(p);
  auto bitmap = std::make_unique<TIEBitmap>();
  std::unique_ptr<TImageIO> io = TImageIO::CreateFromBitmap(*bitmap);
  io->SetNativePixelFormat(NativePixelFormat);
  io->AutoAdjustDPI = AutoAdjustDPI;
  io->FilteredAdjustDPI = FilteredAdjustDPI;
  bool ok = false;
  try {
    ok = Load(*io) && !io->Aborting;
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    // An image the grid cannot show is not left behind as an empty thumbnail.
    fImageMView->DeleteImage(p);
    Aborting = true;
    return false;
  }
  TIOParamsVals& params = *GetParams(p);
  params.Assign(io->Params());
  if (!fLoadingFileName.empty()) params.FileName = fLoadingFileName;
  // The front end was created on this bitmap, so it is released before the grid takes the bitmap
  // over.
  io.reset();
  StoreImage(p, std::move(bitmap), 0);
  return true;
}

// Formats with a loader of their own go there. Any other file with a registered reader becomes one
// grid image, and whatever remains, including the case of no grid, is tried as a media file.
bool TImageMIO::LoadFromFileFormat(const fs::path& FileName, int FileFormat) {
  switch (FileFormat) {
    case ioTIFF: return LoadFromFileTIFF(FileName);
    case ioGIF: return LoadFromFileGIF(FileName);
    case ioICO: return LoadFromFileICO(FileName);
    case ioAVI: return LoadFromFileAVI(FileName);
    case ioDCX: return LoadFromFileDCX(FileName);
    case ioDICOM: return LoadFromFileDICOM(FileName);
    default: break;
  }
  Aborting = false;
  if (fImageMView && HasRegisteredReader(FileName, false)) {
    const fs::path name = FileName;
    LoadOneImage([&name](TImageIO& io) { return io.LoadFromFile(name); });
    Update();
    DoFinishWork();
    return !Aborting;
  }
  return LoadFromMediaFile(FileName);
}

// Goes by the extension first. With bCheckUnknown a failed load is tried again by content, so a
// GIF named "a.tif" fails as TIFF and is then loaded as GIF.
bool TImageMIO::LoadFromFile(const fs::path& FileName, bool bCheckUnknown) {
  const std::string name = Trimmed(FileName.string());
  if (name.empty()) {
    Aborting = true;
    return false;
  }
  if (StartsWithNoCase(name, "http://") || StartsWithNoCase(name, "https://") || StartsWithNoCase(name, "ftp://"))
    return LoadFromURL(name);
  const int first = MultiFileTypeByExtension(FileName);
  int type = first;
  if (type == ioUnknown) type = FileTypeByExtension(IEExtractFileExtLower(FileName));
  bool ok = LoadFromFileFormat(FileName, type);
  if (!ok && bCheckUnknown) {
    const TIOFileType byContent = DetectFileType(FileName, false);
    // The same type is not tried twice, as it would fail in the same way.
    if (byContent != ioUnknown && byContent != type) ok = LoadFromFileFormat(FileName, byContent);
  }
  return ok;
}

// Content decides here, and the extension is used only when the content is not recognised.
bool TImageMIO::LoadFromFileAuto(const fs::path& FileName) {
  const TIOFileType t = DetectFileType(FileName, false);
  if (t == ioUnknown) return LoadFromFile(FileName, false);
  return LoadFromFileFormat(FileName, t);
}

bool TImageMIO::LoadFromStream(TStream& Stream) {
  const int64_t pos = Stream.Position();
  const TIOFileType t = DetectStreamType(Stream);
  // Detection reads from the stream, so the position is restored for the reader that follows.
  Stream.SetPosition(pos);
  return LoadFromStreamFormat(Stream, t);
}

bool TImageMIO::LoadFromStreamFormat(TStream& Stream, int FileFormat) {
  switch (FileFormat) {
    case ioTIFF: return LoadFromStreamTIFF(Stream);
    case ioGIF: return LoadFromStreamGIF(Stream);
    case ioICO: return LoadFromStreamICO(Stream);
    case ioDCX: return LoadFromStreamDCX(Stream);
    case ioDICOM: return LoadFromStreamDICOM(Stream);
    default: break;
  }
  Aborting = false;
  if (FileFormat == ioUnknown || !fImageMView) {
    Aborting = true;
    return false;
  }
  TStream* s = &Stream;
  LoadOneImage([s, FileFormat](TImageIO& io) { return io.LoadFromStreamFormat(*s, FileFormat); });
  Update();
  return !Aborting;
}

// A Format of 0 means that the type is detected from the data. A null or empty buffer sets
// Aborting without calling a reader.
bool TImageMIO::LoadFromBuffer(const void* Buffer, int64_t BufferSize, int Format) {
  if (!Buffer || BufferSize <= 0) {
    Aborting = true;
    return false;
  }
  TIEMemStream s(Buffer, BufferSize);
  return Format == 0 ? LoadFromStream(s) : LoadFromStreamFormat(s, Format);
}

// Downloads everything into memory first. The formats with a page or frame loop are then read
// straight from there, and the rest go through a temporary file and LoadFromFile.
bool TImageMIO::LoadFromURL(const std::string& URL) {
  Aborting = false;
  TMemoryStream data;
  std::string ext;
  const bool ok = DownloadToStream(URL, data, ProxyAddress, ProxyUser, ProxyPassword, OnProgress, this, Aborting,
                                   ext, DownloadOptions);
  if (!ok) {
    Aborting = true;
    DoFinishWork();
    return false;
  }
  struct Loading {
    TImageMIO& m;
    ~Loading() { m.fLoadingFileName.clear(); }
  } loading{*this};
  fLoadingFileName = URL;
  data.SetPosition(0);
  if (Aborting) return false;
  const TIOFileType t = DetectStreamType(data);
  data.SetPosition(0);
  if (t == ioTIFF || t == ioGIF || t == ioICO || t == ioDCX || t == ioDICOM) return LoadFromStreamFormat(data, t);
  // Other formats (media files above all) are read from a file: a unique name in the temp folder.
  std::string safeExt;
  for (char c : ext)
    if (std::isalnum(static_cast<unsigned char>(c)) && safeExt.size() < 10) safeExt += c;
  std::string tmpl = (fs::temp_directory_path() / "brimova-url-XXXXXX").string() + (safeExt.empty() ? "" : "." + safeExt);
  // mkstemps wants the length of the fixed ending including its dot: "jpg" gives 4, no extension
  // gives 0. The six X before it are what it replaces.
  const int suffix = safeExt.empty() ? 0 : int(safeExt.size() + 1);
  const int fd = mkstemps(tmpl.data(), suffix);
  if (fd < 0) {
    Aborting = true;
    DoFinishWork();
    return false;
  }
  ::close(fd);
  const fs::path tmp = tmpl;
  // Declared before the data is written, so the file is deleted after the load and also when
  // SaveToFile or the load throws.
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } remove{tmp};
  data.SaveToFile(tmp);
  // Frees the downloaded copy before the decoder needs memory of its own.
  data.Clear();
  return LoadFromFile(tmp, false);
}

// Splits at each bar and skips blank parts: "a.tif| b.gif |" yields "a.tif" and "b.gif". One lock
// spans all files, in addition to the one each page loop takes.
void TImageMIO::LoadFromFiles(const std::string& FileNames, bool AutoDetect, bool LoadWhenViewed) {
  std::vector<std::string> names;
  size_t from = 0;
  for (;;) {
    const size_t bar = FileNames.find('|', from);
    std::string part = Trimmed(FileNames.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
    if (!part.empty()) names.push_back(part);
    if (bar == std::string::npos) break;
    from = bar + 1;
  }
  TPaintLock lock(fImageMView);
  const int count = int(names.size());
  for (int j = 0; j < count; ++j) {
    const std::string& name = names[size_t(j)];
    // Taken before the load: with nothing selected it is the old image count, which is where the
    // file's first page will be. If nothing was added there, the range test below skips the text.
    const int p = InsertPosition();
    if (AutoDetect) {
      LoadFromFileAuto(name);
    } else if (LoadWhenViewed && fImageMView) {
      // The grid loads the file's first image when the thumbnail comes into view.
      const int idx = fImageMView->AppendImage();
      fImageMView->SetImageFileName(idx, name + "::0");
      // The record gets the plain file name, without the ending that the grid's own name carries.
      if (TIOParamsVals* p = GetParams(idx)) p->FileName = name;
    } else {
      LoadFromFile(name, false);
    }
    if (fImageMView && p >= 0 && p < fImageMView->ImageCount())
      fImageMView->SetImageBottomText(p, fs::path(name).filename().string());
    ReportProgress(int(int64_t(j) * 100 / count));
  }
}

// ---- saves --------------------------------------------------------------------------------

std::vector<int> TImageMIO::SaveIndexes(bool SelectedOnly) {
  std::vector<int> out;
  if (!fImageMView) return out;
  const int n = fImageMView->ImageCount();
  if (SelectedOnly) {
    for (int i : fImageMView->MultiSelected)
      if (i >= 0 && i < n) out.push_back(i);
  } else {
    for (int i = 0; i < n; ++i) out.push_back(i);
  }
  return out;
}

namespace {

// The bits and samples a DICOM file stores for a pixel format.
void DicomSamples(TIEPixelFormat pf, int& bits, int& samples) {
  switch (pf) {
    case ie1g: bits = 1, samples = 1; return;
    case ie8g: bits = 8, samples = 1; return;
    case ie16g: bits = 16, samples = 1; return;
    case ie24RGB: bits = 8, samples = 3; return;
    default: throw EIEException("DICOM saving: unsupported pixel format");
  }
}

}  // namespace

// Drives the writer in the order Begin, Add for each image, End, and for files FinishFile. An
// empty selection writes nothing and is not a failure. Each image is copied into work first, so
// changes made for the file do not reach the grid's picture.
void TImageMIO::SaveDocument(TStream& Stream, bool SelectedOnly, TIOFileType Type, bool IsFile) {
  Aborting = false;
  // Reports the end of work on each way out, exceptions included. The handlers thus run inside a
  // destructor and must not throw, as an exception leaving it would terminate the program.
  struct Finish {
    TImageMIO& m;
    ~Finish() { m.DoFinishWork(); }
  } finish{*this};
  const std::vector<int> idx = SaveIndexes(SelectedOnly);
  const int n = int(idx.size());
  if (n == 0) return;
  std::unique_ptr<TMIODocumentWriter> writer;
  if (MIOFormat(Type).Writer) writer = MIOFormat(Type).Writer();
  if (!writer) {
    Aborting = true;  // no writer for this format in this build: nothing is written
    return;
  }
  auto source = [this](int i) -> const TIEBitmap* {
    return fImageMView->HasBitmap(i) ? &fImageMView->GetBitmap(i) : nullptr;
  };
  if (Type == ioDICOM) {
    // Every image is checked before the file starts, so a refused save writes no frame at all.
    int bits0 = 0, samples0 = 0, w0 = 0, h0 = 0;
    for (int k = 0; k < n; ++k) {
      const TIEBitmap* b = source(idx[size_t(k)]);
      int bits = 0, samples = 0;
      // An image without a bitmap is passed as ienull, which makes DicomSamples throw, so b is not
      // null in the lines below.
      DicomSamples(b ? b->PixelFormat() : ienull, bits, samples);
      if (k == 0) {
        bits0 = bits, samples0 = samples, w0 = b->Width(), h0 = b->Height();
      } else if (bits != bits0 || samples != samples0 || b->Width() != w0 || b->Height() != h0) {
        throw EIEException("DICOM saving: different images");
      }
    }
  }
  TProgressRec inner(Aborting);
  TIEBitmap work;
  // The grid's first record goes to End even when image 0 is not among those saved; Begin receives
  // the parameters of the first image saved. It exists here because n is above 0.
  TIOParamsVals& docParams = *GetParams(0);
  bool begun = false;
  try {
    for (int k = 0; k < n && !Aborting; ++k) {
      const int i = idx[size_t(k)];
      TIOParamsVals& params = *GetParams(i);
      if (const TIEBitmap* b = source(i)) work.Assign(*b);
      else work.FreeImage();
      work.DefaultDitherMethod = DefaultDitherMethod;  // how the writer makes 1-bit pages
      TIOParamsVals* use = &params;
      std::unique_ptr<TIOParamsVals> copy;
      switch (Type) {
        case ioGIF:
          // The index is set to the position within the file: when grid images 3 and 5 are saved,
          // they get 0 and 1.
          params.SetImageIndex(k);
          if (work.HasAlphaChannel() && work.IsAlphaFull()) work.RemoveAlphaChannel();
          // The grid's delay (milliseconds) is the one the user sees and sets: it goes into the
          // frame in hundredths of a second.
          if (const int ms = fImageMView->ImageDelayTime(i); ms > 0) params.GIF_DelayTime = std::min((ms + 5) / 10, 65535);
          break;
        case ioDCX: params.SetImageIndex(k); break;
        case ioDICOM: {
          params.SetImageIndex(k);
          DicomSamples(work.PixelFormat(), params.BitsPerSample, params.SamplesPerPixel);
          params.Width = work.Width();
          params.Height = work.Height();
          break;
        }
        case ioICO:
          // The icon writer works on a copy: the grid's record keeps its own sizes and index.
          copy = std::make_unique<TIOParamsVals>(nullptr);
          copy->Assign(params);
          copy->ICO_Background = params.ICO_Background;  // Assign does not carry it
          // Only the first 16 images get a size entry of their own.
          if (k < 16) copy->ICO_Sizes[size_t(k)] = TSize{work.Width(), work.Height()};
          copy->SetImageIndex(k);
          use = copy.get();
          break;
        default: break;
      }
      // Begin waits until the switch has prepared the first image's parameters, since it receives
      // them together with the total number of images.
      if (k == 0) {
        writer->Begin(Stream, *use, n, inner);
        begun = true;
        if (Aborting) break;
      }
      writer->Add(Stream, work, *use, k, inner);
      ReportProgress(int(int64_t(k) * 100 / n));
    }
  } catch (...) {
    // A document that was begun is still ended, but a second error from End is swallowed so that
    // the first one reaches the caller.
    if (begun) {
      try {
        writer->End(Stream, docParams, inner);
      } catch (...) {
      }
    }
    throw;
  }
  // Also runs after a cancelled save, as long as Begin was called; FinishFile is left to saves
  // that succeeded.
  if (begun) writer->End(Stream, docParams, inner);
  if (IsFile && !Aborting) writer->FinishFile(Stream, inner);
}

// The target is touched only by the final commit, so a failed or cancelled save leaves an existing
// file as it was. SaveDocument reports the end of work from inside Save, which means OnFinishWork
// runs before the commit.
void TImageMIO::SaveFileThroughTemp(const fs::path& FileName, bool SelectedOnly,
                                    const std::function<void(TStream&)>& Save) {
  Aborting = false;
  LastFailure = TIEFailureReason();
  IEClearFailure();
  if (!fImageMView || SaveIndexes(SelectedOnly).empty()) {
    DoFinishWork();  // nothing to write: any old file stays as it is
    return;
  }
  if (IEIsReadOnlyFile(FileName)) {  // the user protected it
    Aborting = true;
    LastFailure = TIEFailureReason{TIEFailure::NoPermission, "the file is read-only"};
    DoFinishWork();
    return;
  }
  // Takes the reason reported deeper down, or the general one given here when there is none.
  // Without Aborting it leaves LastFailure empty.
  const auto noteFailure = [this] {
    if (Aborting) LastFailure = IETakeFailure(TIEFailure::Unsupported, "the writer refused the images or their options");
  };
  fs::path tmp;
  bool keep = false;
  try {
    tmp = IECreateSaveTemp(FileName);
    {
      TIEWideFileStream out(tmp, fmCreate);
      Save(out);
      if (Aborting && out.LastWriteError() != 0) {  // the system refused the data (a full disk, a quota)
        IEClearFailure();
        IEReportErrno(out.LastWriteError());
      }
    }
    if (!Aborting) {
      std::error_code ec;
      ec = IECommitSaveTemp(tmp, FileName);
      if (ec) {
        IEReportErrno(ec.value());
        // A failed rename counts as a failed save, and keep stays false so that the temporary file
        // is removed.
        Aborting = true;
      } else {
        keep = true;
      }
    }
  } catch (...) {
    Aborting = true;
    noteFailure();
    std::error_code ec;
    // The name is still empty when creating the temporary file was itself what failed. The error
    // code form of remove does not throw, so the original exception is the one passed on.
    if (!tmp.empty()) fs::remove(tmp, ec);
    throw;
  }
  noteFailure();
  if (!keep) {
    std::error_code ec;
    fs::remove(tmp, ec);
  }
}

void TImageMIO::SaveToStreamTIFF(TStream& S, bool Sel) { SaveDocument(S, Sel, ioTIFF, false); }
void TImageMIO::SaveToStreamGIF(TStream& S, bool Sel) { SaveDocument(S, Sel, ioGIF, false); }
void TImageMIO::SaveToStreamICO(TStream& S, bool Sel) { SaveDocument(S, Sel, ioICO, false); }
void TImageMIO::SaveToStreamDCX(TStream& S, bool Sel) { SaveDocument(S, Sel, ioDCX, false); }
void TImageMIO::SaveToStreamDICOM(TStream& S, bool Sel) { SaveDocument(S, Sel, ioDICOM, false); }
void TImageMIO::SaveToStreamPS(TStream& S, bool Sel) { SaveDocument(S, Sel, ioPS, false); }
void TImageMIO::SaveToStreamPDF(TStream& S, bool Sel) { SaveDocument(S, Sel, ioPDF, false); }

// The file savers differ only in the type. They pass true for IsFile, which is what makes
// SaveDocument call FinishFile, unlike the stream forms above.
#define MIO_FILE_SAVER(NAME, TYPE)                                                                       \
  void TImageMIO::NAME(const fs::path& F, bool Sel) {                                                    \
    SaveFileThroughTemp(F, Sel, [this, Sel](TStream& s) { SaveDocument(s, Sel, TYPE, true); });               \
  }
MIO_FILE_SAVER(SaveToFileTIFF, ioTIFF)
MIO_FILE_SAVER(SaveToFileGIF, ioGIF)
MIO_FILE_SAVER(SaveToFileICO, ioICO)
MIO_FILE_SAVER(SaveToFileDCX, ioDCX)
MIO_FILE_SAVER(SaveToFileDICOM, ioDICOM)
MIO_FILE_SAVER(SaveToFilePS, ioPS)
MIO_FILE_SAVER(SaveToFilePDF, ioPDF)
#undef MIO_FILE_SAVER

void TImageMIO::SaveToFile(const fs::path& FileName, bool SelectedOnly) {
  // Reset here as well, because the paths for an empty name and an unknown extension return
  // without reaching SaveFileThroughTemp.
  LastFailure = TIEFailureReason();
  if (Trimmed(FileName.string()).empty()) {
    Aborting = true;
    LastFailure = {TIEFailure::System, std::strerror(ENOENT)};  // as opening "" says
    return;
  }
  Aborting = false;
  switch (MultiFileTypeByExtension(FileName)) {
    case ioTIFF: SaveToFileTIFF(FileName, SelectedOnly); break;
    case ioGIF: SaveToFileGIF(FileName, SelectedOnly); break;
    case ioICO: SaveToFileICO(FileName, SelectedOnly); break;
    case ioAVI: SaveToFileAVI(FileName, "", SelectedOnly); break;
    case ioPS: SaveToFilePS(FileName, SelectedOnly); break;
    case ioPDF: SaveToFilePDF(FileName, SelectedOnly); break;
    case ioDCX: SaveToFileDCX(FileName, SelectedOnly); break;
    case ioDICOM: SaveToFileDICOM(FileName, SelectedOnly); break;
    default:
      Aborting = true;  // no multi-image format has this extension: nothing was saved
      LastFailure = {TIEFailure::Unsupported, "no writer for this file type"};
      break;
  }
}
