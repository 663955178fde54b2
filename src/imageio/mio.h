#pragma once
// TImageMIO: the multi-image counterpart of TImageIO. It keeps one parameter record per image of
// an attached thumbnail grid, in step with the grid's inserts, deletes, moves and swaps; loads
// every page or frame of a multi-image file into the grid (in front of the selected thumbnail,
// or at the end) and saves the grid's images, or the selected ones, as one multi-image file.
// Everything runs on the calling thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imageio/format_module.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/registry.h"
#include "imageio/urlload.h"
#include "platform/view.h"

class TStream;

// ---- multi-image seams of the format modules ----

// The multi-image seam of a format is its descriptor's Pages (format_module.h).
using TMIOFormat = TIEFormatPages;
// The installed module's Pages (empty when none). SetMIOFormat plants Pages for a file type,
// installing a bare module when there is none (tests).
const TMIOFormat& MIOFormat(TIOFileType Type);
void SetMIOFormat(TIOFileType Type, const TMIOFormat& Format);

// One frame of a video file (AVI, MPEG, WMV, ... through the media back end), for the single-image
// front end. FrameCount receives the frames the file announces (0 when unknown), DelayMs the frame
// time. Frames are decoded in order up to Index.
enum { ieMediaFrameLoaded = 0, ieMediaFrameCannotOpen = 1, ieMediaFrameNoVideo = 2, ieMediaFrameMissing = 3 };
int LoadMediaFrame(const std::filesystem::path& FileName, int Index, TIEBitmap& Bitmap, int64_t& FrameCount,
                   int& DelayMs);

class TImageMIO {
public:
  TImageMIO() = default;
  explicit TImageMIO(TImageMView* View) { SetAttachedMView(View); }
  virtual ~TImageMIO();
  TImageMIO(const TImageMIO&) = delete;
  TImageMIO& operator=(const TImageMIO&) = delete;

  // ---- the grid and its records ----
  TImageMView* AttachedMView() const { return fImageMView; }
  // Follows the new grid's changes from now on and adds records until there is one per image.
  void SetAttachedMView(TImageMView* View);
  // The grid is going away (its owner calls this before destroying it).
  void Notification(TImageMView* Removed);
  // The record of grid image idx, or null when idx is out of range.
  TIOParamsVals* GetParams(int idx);
  TIOParamsVals* Params(int idx) { return GetParams(idx); }
  int ParamsCount() const { return int(fParams.size()); }
  // Called after each change of the grid's structure.
  void MViewBitmapChanged(TImageMView::ChangeKind Kind, int Idx, int P1);
  void Update();
  virtual void DoFinishWork();

  // ---- options ----
  bool Aborting = false;
  // Why the last file save failed (Kind None when it did not), as TImageIO::LastFailure.
  TIEFailureReason LastFailure;
  std::string FailureText() const { return LastFailure.Text(); }
  void SetAborting(bool v) { Aborting = v; }
  bool AutoAdjustDPI = false;
  bool FilteredAdjustDPI = false;
  bool NativePixelFormat = false;
  // Handed to every image a save writes (how it is turned into black and white).
  TIEDitherMethod DefaultDitherMethod = ieThreshold;
  // Damaged TIFF pages stay in the grid and the load goes on.
  bool AllowMalformedPages = false;
  std::string LastFilename;
  // The file or URL being loaded (empty otherwise).
  const std::string& LoadingFileName() const { return fLoadingFileName; }
  std::string ProxyAddress, ProxyUser, ProxyPassword;
  TIEDownloadOptions DownloadOptions;
  TIEProgressEvent OnProgress;
  TIENotifyEvent OnFinishWork;

  // ---- loads: true when not Aborting ----
  bool LoadFromFile(const std::filesystem::path& FileName, bool bCheckUnknown = false);
  bool LoadFromFileAuto(const std::filesystem::path& FileName);
  bool LoadFromFileFormat(const std::filesystem::path& FileName, int FileFormat);
  // Names separated by "|". LoadWhenViewed (with a grid): each file becomes one image of the grid
  // that is loaded (its first image) when the grid shows it. With a grid, the image at the insert
  // position gets the file's name as bottom text.
  void LoadFromFiles(const std::string& FileNames, bool AutoDetect = false, bool LoadWhenViewed = false);
  bool LoadFromStream(TStream& Stream);
  bool LoadFromStreamFormat(TStream& Stream, int FileFormat);
  bool LoadFromBuffer(const void* Buffer, int64_t BufferSize, int Format = 0);
  bool LoadFromURL(const std::string& URL);
  bool LoadFromFileTIFF(const std::filesystem::path& FileName);
  bool LoadFromStreamTIFF(TStream& Stream);
  bool LoadFromFileGIF(const std::filesystem::path& FileName);
  bool LoadFromStreamGIF(TStream& Stream);
  bool LoadFromFileICO(const std::filesystem::path& FileName);
  bool LoadFromStreamICO(TStream& Stream);
  bool LoadFromFileDCX(const std::filesystem::path& FileName);
  bool LoadFromStreamDCX(TStream& Stream);
  bool LoadFromFileDICOM(const std::filesystem::path& FileName);
  bool LoadFromStreamDICOM(TStream& Stream);
  // Video frames (FFmpeg): AVI files, and any other media file the demuxers know.
  bool LoadFromFileAVI(const std::filesystem::path& FileName);
  bool LoadFromMediaFile(const std::filesystem::path& FileName);

  // ---- saves: the caller reads Aborting ----
  // By extension; an extension with no multi-image format fails (Aborting).
  void SaveToFile(const std::filesystem::path& FileName, bool SelectedOnly = false);
  // File forms write a temporary file in the same folder and rename it only on success.
  void SaveToFileTIFF(const std::filesystem::path& FileName, bool SelectedOnly = false);
  void SaveToStreamTIFF(TStream& Stream, bool SelectedOnly = false);
  void SaveToFileGIF(const std::filesystem::path& FileName, bool SelectedOnly = false);
  void SaveToStreamGIF(TStream& Stream, bool SelectedOnly = false);
  void SaveToFileICO(const std::filesystem::path& FileName, bool SelectedOnly = false);
  void SaveToStreamICO(TStream& Stream, bool SelectedOnly = false);
  void SaveToFileDCX(const std::filesystem::path& FileName, bool SelectedOnly = false);
  void SaveToStreamDCX(TStream& Stream, bool SelectedOnly = false);
  void SaveToFileDICOM(const std::filesystem::path& FileName, bool SelectedOnly = false);
  void SaveToStreamDICOM(TStream& Stream, bool SelectedOnly = false);
  void SaveToFilePS(const std::filesystem::path& FileName, bool SelectedOnly = false);
  void SaveToStreamPS(TStream& Stream, bool SelectedOnly = false);
  void SaveToFilePDF(const std::filesystem::path& FileName, bool SelectedOnly = false);
  void SaveToStreamPDF(TStream& Stream, bool SelectedOnly = false);
  // Codec: a four-character code ("MJPG", "FFV1", ...; empty: MJPG).
  void SaveToFileAVI(const std::filesystem::path& FileName, const std::string& Codec = "", bool SelectedOnly = false);

  // ".gif" 2; ".tif" ".tiff" ".fax" ".g3f" ".g3n" 1; ".avi" 15; ".ps" ".eps" 17; ".pdf" 18;
  // ".dcx" 19; ".ico" 6; ".dcm" ".dicom" ".dic" ".v2" 28; anything else 0.
  static int MultiFileTypeByExtension(const std::filesystem::path& FileName);

private:
  friend struct TMIOMedia;
  struct ChangeLink;
  void InsertParams(int idx);
  void DeleteParams(int idx);
  void MoveParams(int idx, int p1);
  void SwapParams(int idx, int p1);
  void Detach();
  int InsertPosition() const;
  void ReportProgress(int per);
  // Puts a loaded image into the grid at p (the grid takes the bitmap).
  void StoreImage(int p, std::unique_ptr<TIEBitmap> Bitmap, int DelayMs);
  // One grid image loaded by the front end (formats with a single image).
  bool LoadOneImage(const std::function<bool(TImageIO&)>& Load);
  // Common page loop of TIFF, ICO, DCX and DICOM.
  bool LoadPages(TStream& Stream, TIOFileType Type);
  template <class Fn>
  bool FileLoad(const std::filesystem::path& FileName, Fn&& StreamLoad);
  // The indexes of the grid images a save writes.
  std::vector<int> SaveIndexes(bool SelectedOnly);
  void SaveDocument(TStream& Stream, bool SelectedOnly, TIOFileType Type, bool IsFile);
  void SaveFileThroughTemp(const std::filesystem::path& FileName, bool SelectedOnly,
                           const std::function<void(TStream&)>& Save);
  bool LoadMediaFrames(const std::filesystem::path& FileName, bool AviOnly);
  // The grid shows image idx added by a load-when-viewed: image `index` of `file` goes there.
  bool LoadViewedImage(int idx, const std::string& file, int index);

  TImageMView* fImageMView = nullptr;
  std::shared_ptr<ChangeLink> fLink;
  std::vector<std::unique_ptr<TIOParamsVals>> fParams;
  std::string fLoadingFileName;
};
