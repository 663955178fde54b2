#pragma once
// TImageIO: the load and save front end. It works on one bitmap (its own, a caller's or an
// attached view's) and one parameter record, dispatches by file type, extension or content,
// and runs every load and save in one frame (Aborting, progress, resolution, finish event).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "imageio/format_module.h"
#include "imageio/progress.h"
#include "imageio/registry.h"
#include "imageio/urlload.h"
#include "platform/bitmap.h"
#include "platform/failure.h"

class TStream;
class TIOParamsVals;
class TImageView;
class TIEMetafile;
class TIEIOThread;
struct TIEIOThreadDeleter {
  void operator()(TIEIOThread* t) const;
};

// Kinds of calls that worker-thread mode queues (what the queued job will run).
enum TIEIOMethodTypes {
  ieLoadSaveFile,
  ieLoadSaveFileIF,
  ieLoadSaveStream,
  ieLoadSaveFileRetInt,
  ieLoadSaveFileRetBool,
  ieLoadSaveFileIFRetBool,
  ieLoadSaveStreamRetInt,
  ieLoadSaveStreamRetBool,
  ieLoadSaveFileFFRetBool,
  ieLoadSaveStreamFF,
  ieLoadSaveStreamFTRetBool,
  ieCaptureFromScreen,
  ieLoadSaveIndexRetBool,
  ieImportMetaFileRetBool,
  ieLoadFromURLRetBool,
  ieAcquire,
};

enum TIEIOSeekDestination { ieioSeekFirst, ieioSeekPrior, ieioSeekNext, ieioSeekLast };
enum TIETextFormat { ietfPascal, ietfHex, ietfBase64, ietfASCIIArt };

using TIENotifyEvent = std::function<void(void* Sender)>;

// The 12-byte header that precedes a JPEG, PCX or TIFF image in a stream when StreamHeaders is
// on: a 4-byte tag ("JFIF", "PCX2", "TIFF"), a 0 byte, 3 reserved bytes and the little-endian
// signed length of the image data.
constexpr int IEStreamHeaderSize = 12;
// Reads a header at the stream's position. True when it carries `tag` and a length that fits
// in what the stream holds after it; the position is then after the header. Otherwise the
// position is unchanged.
bool ReadStreamHeader(TStream& Stream, const char* tag, int64_t& length);
// Writes the header for the data between start + 12 and the stream's current end position
// (the caller wrote 12 placeholder bytes at start first); the position ends at the end.
void WriteStreamHeader(TStream& Stream, const char* tag, int64_t start);

class TImageIO {
public:
  TImageIO();
  // An I/O object on a caller's bitmap (not owned).
  static std::unique_ptr<TImageIO> CreateFromBitmap(TIEBitmap& Bitmap);
  // Waits for the queued calls of worker-thread mode first. A derived class whose overrides a
  // queued call may reach must call WaitThreads() in its own destructor. Never destroy the
  // object from one of its own handlers.
  virtual ~TImageIO();
  TImageIO(const TImageIO&) = delete;
  TImageIO& operator=(const TImageIO&) = delete;

  // ---- bitmap and attachments ----
  TIEBitmap* IEBitmap() { return fIEBitmap; }
  TIEBitmap* AttachedIEBitmap() { return fIEBitmapCreated ? nullptr : fIEBitmap; }
  // Works on B (not owned) from now on; null goes back to an own bitmap unless a view is attached.
  // These three wait for queued calls first: those work on the old bitmap.
  void SetAttachedIEBitmap(TIEBitmap* B);
  TImageView* AttachedImage() { return fImageView; }
  // Works on the view's bitmap; loads refresh the view and set its resolution. Null detaches.
  void SetAttachedImage(TImageView* V);
  // The attached view is going away (its owner calls this first).
  void Notification(TImageView* Removed);

  TIOParamsVals& Params() { return *fParams; }
  void AssignParams(const TIOParamsVals& Source);
  void AssignParams(const TImageIO& Source);

  // ---- options ----
  // Outcome of the last operation; set it to stop a running one. While queued calls run, only
  // their thread may touch it: other threads use SetAborting and read it after WaitThreads.
  bool Aborting = false;
  // Why the last load or save failed (Kind None when it did not): "too large: ...", "not
  // supported: ...", "damaged data", "no space left on the device", ... for the user's message.
  TIEFailureReason LastFailure;
  std::string FailureText() const { return LastFailure.Text(); }
  void SetAborting(bool Value);
  bool StreamHeaders = false;
  bool AutoAdjustDPI = false;
  bool FilteredAdjustDPI = false;
  bool ChangeBackground = false;
  // Worker-thread mode: on an attached bitmap, loads and saves called from outside the worker
  // are queued on this object's worker thread and return at once (loads true). The queued calls
  // run one after another in the order they were made. From the worker, progress, finish and
  // update reach an attached view as posted messages; without a view, OnProgress and
  // OnFinishWork are called on the worker thread. Streams handed to queued calls must live until
  // WaitThreads returns.
  bool AsyncMode = false;
  // Proxy of LoadFromURL ("host:port" or a scheme URL); its credentials go to the proxy only.
  std::string ProxyAddress, ProxyUser, ProxyPassword;
  // Size and time bounds of LoadFromURL.
  TIEDownloadOptions DownloadOptions;
  TIEProgressEvent OnProgress;
  TIENotifyEvent OnFinishWork;

  // Stored here and in the bitmap (loads keep it on the bitmap they fill); ieThreshold at creation.
  TIEDitherMethod DefaultDitherMethod() const { return fDefaultDitherMethod; }
  void SetDefaultDitherMethod(TIEDitherMethod v);
  TRGB Background() const { return fBackground; }
  void SetBackground(TRGB c) { fBackground = c; }
  bool NativePixelFormat() const;
  void SetNativePixelFormat(bool v);
  std::string ImageVersion() const { return "1.0.0"; }
  // ---- worker-thread mode ----
  // Queued calls not yet finished (the running one included).
  int ThreadsCount() const;
  bool AsyncRunning() const { return ThreadsCount() > 0; }
  // Whether the caller is this object's worker thread.
  bool IsInsideAsyncThread() const;
  // Returns once no queued call is left. Aborts drops the calls that have not started, asks the
  // running one to stop and leaves Aborting set. Called from the worker itself it returns at once.
  void WaitThreads(bool Aborts = false);
  // Cooperative pause: the worker stops at its next progress report or before its next call
  // until ResumeThreads (threads cannot be frozen safely at an arbitrary point). WaitThreads
  // and destruction resume it, as they could never return otherwise.
  void SuspendThreads();
  void ResumeThreads();
  // The worker-mode gate of every load and save: when this object works on an attached bitmap,
  // AsyncMode is on and the caller is not the worker, queues Job (which repeats the call on the
  // worker) and returns true; otherwise false and the caller runs the operation itself.
  bool QueueAsyncCall(TIEIOMethodTypes Kind, std::function<void()> Job);

  // ---- dispatchers ----
  // ImageFormat -9: by extension, and when that fails, by content; -1: by extension only;
  // > 0: that type.
  virtual bool LoadFromFile(const std::filesystem::path& FileName, int ImageFormat = -9);
  virtual bool LoadFromFileFormat(const std::filesystem::path& FileName, int FileFormat);
  virtual bool LoadFromFileAuto(const std::filesystem::path& FileName);
  virtual bool LoadFromStream(TStream& Stream);
  virtual bool LoadFromStreamFormat(TStream& Stream, int FileFormat);
  // Downloads an "http://", "https://" or "ftp://" name (see DownloadToStream) and loads it by
  // content. Any failure of the download sets Aborting and returns false.
  virtual bool LoadFromURL(const std::string& URL);
  // ImageFormat -1 chooses by extension. Writes to a temporary file and renames it, so a failed
  // save leaves any old file untouched; the caller reads Aborting.
  virtual void SaveToFile(const std::filesystem::path& FileName, int ImageFormat = -1);
  virtual void SaveToStream(TStream& Stream, int FileType);

  // ---- shared steps ----
  // allowed: bit n set allows TIEPixelFormat n; 0 allows any. Converts when needed.
  bool PrepareBitmap(uint32_t AllowedFormats = 0);
  void ApplyDefaultDpi();
  void AutoAdjustDpi();
  virtual void SyncViewDPI();
  void Update();
  virtual void DoIntProgress(void* Sender, int per);
  virtual void DoFinishWork();
  // A resampled copy whose pixels are square, or null when the bitmap already is (or is empty).
  static std::unique_ptr<TIEBitmap> CorrectPixelAspect(TIEBitmap& Bitmap, TIOParamsVals& Params, bool Filtered);

  // ---- frames for the per-format operations ----
  // Reader as the frame calls it; it may return a transparency mask.
  using TFrameReader = std::function<void(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params,
                                          TProgressRec& Progress, std::unique_ptr<TIEMask>& Mask)>;
  using TFrameWriter =
      std::function<void(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress)>;
  struct TLoadOptions {
    bool DropAlpha = true;
    bool DefaultDpi = true;
    bool AdjustDpi = true;
    bool SyncDpi = true;
    int BufferSize = 0;  // file form: read through a buffer of this size (0: none)
  };
  // The common loader frame around `reader` (null: the format cannot be read here, which
  // fails the load). Returns !Aborting.
  bool LoadFileFrame(const std::filesystem::path& FileName, TIOFileType Type, const TLoadOptions& Options,
                     const TFrameReader& Reader);
  bool LoadStreamFrame(TStream& Stream, TIOFileType Type, const TLoadOptions& Options, const TFrameReader& Reader);
  bool HoldsImage(TIOFileType Type, int Wanted) const;
  // Reports NoSuchImage for image Wanted of a file that holds Held.
  static void ReportNoSuchImage(int64_t Wanted, int64_t Held);
  // LastFailure from what the operation's readers or writers reported (and the exception that
  // is passing, if any); called on every way out of a load or save. SizeRead: the reader put the
  // file's declared size into the record, so a failure with nothing said may be judged by it.
  void TakeFailure(bool Save, bool SizeRead = false);
  // What both load frames do around Read (which opens the input and runs the reader): the record
  // reset before, the file name, type and view after, the finish step on every way out.
  bool LoadFrame(const std::string& FileName, TIOFileType Type, const TLoadOptions& Options, const TFrameReader& Reader,
                 const std::function<void()>& Read);
  // The common saver frame; Convert24 turns anything but ie24RGB and ie1g into ie24RGB first.
  // A null writer fails the save (Aborting) without creating anything.
  void SaveFileFrame(const std::filesystem::path& FileName, TIOFileType Type, bool Convert24,
                     const TFrameWriter& Writer);
  void SaveStreamFrame(TStream& Stream, TIOFileType Type, bool Convert24, const TFrameWriter& Writer);
  void RunFrameReader(TStream& In, const TLoadOptions& Options, const TFrameReader& Reader);
  void RunFrameWriter(TStream& Out, bool Convert24, const TFrameWriter& Writer);
  // A progress record on this object's handler and Aborting flag.
  TProgressRec MakeProgress();

  // ---- per-format operations ----
  // Each repeats itself on the worker in worker-thread mode (queued Boolean loads return true,
  // queued counting loads -1) and otherwise runs in the common frame above. Formats whose
  // reader or writer is not part of this build fail with Aborting (saves create nothing).
  // Counting loads return the file's page or frame count, -1 on failure.
  int LoadFromFileTIFF(const std::filesystem::path& FileName);
  int LoadFromStreamTIFF(TStream& Stream);  // with StreamHeaders, expects a "TIFF" header
  void SaveToFileTIFF(const std::filesystem::path& FileName);
  void SaveToStreamTIFF(TStream& Stream);  // with StreamHeaders, writes a "TIFF" header
  // The bitmap as page TIFF_ImageIndex (appended past the end); the page count, 0 on failure
  // (Aborting, file or stream unchanged). Neither sets FileName.
  int InsertToFileTIFF(const std::filesystem::path& FileName);
  int InsertToStreamTIFF(TStream& Stream);
  // The bitmap in place of page TIFF_ImageIndex; a failure leaves every page as it was.
  int ReplaceFileTIFF(const std::filesystem::path& FileName);
  int ReplaceStreamTIFF(TStream& Stream);

  bool LoadFromFileJpeg(const std::filesystem::path& FileName);
  bool LoadFromStreamJpeg(TStream& Stream);  // a "JFIF" header is taken whatever StreamHeaders says
  void SaveToFileJpeg(const std::filesystem::path& FileName);
  void SaveToStreamJpeg(TStream& Stream);  // with StreamHeaders, writes a "JFIF" header
  // EXIF or IPTC of the record written into an existing JPEG without re-encoding. The file forms
  // rewrite the file through a temporary file in the same folder (on failure it stays as it
  // was; file errors raise after the finish step ran).
  bool InjectJpegIPTC(const std::filesystem::path& FileName);
  bool InjectJpegIPTCStream(TStream& InputStream, TStream& OutputStream);
  bool InjectJpegEXIF(const std::filesystem::path& FileName);
  bool InjectJpegEXIFStream(TStream& InputStream, TStream& OutputStream);

  int LoadFromFileGIF(const std::filesystem::path& FileName);
  int LoadFromStreamGIF(TStream& Stream);
  void SaveToFileGIF(const std::filesystem::path& FileName);
  void SaveToStreamGIF(TStream& Stream);
  int InsertToFileGIF(const std::filesystem::path& FileName);
  int ReplaceFileGIF(const std::filesystem::path& FileName);

  bool LoadFromFilePCX(const std::filesystem::path& FileName);
  bool LoadFromStreamPCX(TStream& Stream);
  void SaveToFilePCX(const std::filesystem::path& FileName);
  void SaveToStreamPCX(TStream& Stream);
  bool LoadFromFileBMP(const std::filesystem::path& FileName);
  bool LoadFromStreamBMP(TStream& Stream);
  void SaveToFileBMP(const std::filesystem::path& FileName);
  void SaveToStreamBMP(TStream& Stream);
  bool LoadFromFileICO(const std::filesystem::path& FileName);
  bool LoadFromStreamICO(TStream& Stream);
  void SaveToFileICO(const std::filesystem::path& FileName);
  void SaveToStreamICO(TStream& Stream);
  bool LoadFromFileCUR(const std::filesystem::path& FileName);
  bool LoadFromStreamCUR(TStream& Stream);
  bool LoadFromFilePNG(const std::filesystem::path& FileName);
  bool LoadFromStreamPNG(TStream& Stream);
  void SaveToFilePNG(const std::filesystem::path& FileName);
  void SaveToStreamPNG(TStream& Stream);
  bool LoadFromFileTGA(const std::filesystem::path& FileName);
  bool LoadFromStreamTGA(TStream& Stream);
  void SaveToFileTGA(const std::filesystem::path& FileName);
  void SaveToStreamTGA(TStream& Stream);
  bool LoadFromFilePXM(const std::filesystem::path& FileName);
  bool LoadFromStreamPXM(TStream& Stream);
  void SaveToFilePXM(const std::filesystem::path& FileName);
  void SaveToStreamPXM(TStream& Stream);
  bool LoadFromFileJP2(const std::filesystem::path& FileName);
  bool LoadFromStreamJP2(TStream& Stream);
  void SaveToFileJP2(const std::filesystem::path& FileName);
  void SaveToStreamJP2(TStream& Stream);
  bool LoadFromFileJ2K(const std::filesystem::path& FileName);
  bool LoadFromStreamJ2K(TStream& Stream);
  void SaveToFileJ2K(const std::filesystem::path& FileName);
  void SaveToStreamJ2K(TStream& Stream);
  bool LoadFromFileWBMP(const std::filesystem::path& FileName);
  bool LoadFromStreamWBMP(TStream& Stream);
  void SaveToFileWBMP(const std::filesystem::path& FileName);
  void SaveToStreamWBMP(TStream& Stream);
  bool LoadFromFileDCX(const std::filesystem::path& FileName);
  bool LoadFromStreamDCX(TStream& Stream);
  void SaveToFileDCX(const std::filesystem::path& FileName);
  void SaveToStreamDCX(TStream& Stream);
  void InsertToFileDCX(const std::filesystem::path& FileName);
  bool LoadFromFileRAW(const std::filesystem::path& FileName);
  bool LoadFromStreamRAW(TStream& Stream);
  bool LoadFromFileBMPRAW(const std::filesystem::path& FileName);
  bool LoadFromStreamBMPRAW(TStream& Stream);
  void SaveToFileBMPRAW(const std::filesystem::path& FileName);
  void SaveToStreamBMPRAW(TStream& Stream);
  bool LoadFromFilePSD(const std::filesystem::path& FileName);
  bool LoadFromStreamPSD(TStream& Stream);
  void SaveToFilePSD(const std::filesystem::path& FileName);  // ".psb" names save the large format
  void SaveToStreamPSD(TStream& Stream);
  // Layered-image files: a load gives layer Params().ImageIndex (ImageCount: the layers); a save
  // writes the image as a one-layer file.
  bool LoadFromFileLYR(const std::filesystem::path& FileName);
  bool LoadFromStreamLYR(TStream& Stream);
  void SaveToFileLYR(const std::filesystem::path& FileName);
  void SaveToStreamLYR(TStream& Stream);
  bool LoadFromFileDICOM(const std::filesystem::path& FileName);
  bool LoadFromStreamDICOM(TStream& Stream);
  void SaveToFileDICOM(const std::filesystem::path& FileName);
  void SaveToStreamDICOM(TStream& Stream);
  bool LoadFromFileHDP(const std::filesystem::path& FileName);
  bool LoadFromStreamHDP(TStream& Stream);
  void SaveToFileHDP(const std::filesystem::path& FileName);
  void SaveToStreamHDP(TStream& Stream);
  // Frame Params().ImageIndex of a video file (AVI, MPEG, WMV, ...) as type Type (ioAVI, ioWMV,
  // ioMPEG); ImageCount receives the frames the file announces. A file without that frame, or
  // no media back end, fails with Aborting and leaves the bitmap as it was.
  bool LoadVideoFrame(const std::filesystem::path& FileName, TIOFileType Type);
  void ReadVideoParams(const std::filesystem::path& FileName, int Format);
  // The record of a video of type Type whose frame was decoded: its size, the file's frame count
  // and frame time, and the default resolution.
  void SetVideoRecord(const TIEBitmap& Frame, int64_t Frames, int Delay, int Type);
  // The JPEG image embedded in a Canon CRW file (no worker-thread queueing).
  bool LoadJpegFromFileCRW(const std::filesystem::path& FileName);
  // ---- PostScript and PDF documents ----
  // One-page documents of the bitmap (anything but ie1g and ie24RGB goes as ie24RGB).
  void SaveToFilePS(const std::filesystem::path& FileName);
  void SaveToStreamPS(TStream& Stream);
  void SaveToFilePDF(const std::filesystem::path& FileName);
  void SaveToStreamPDF(TStream& Stream);
  // Multi-page documents, one page per SaveToPS/SaveToPDF. At most one of each kind is open:
  // Create closes an open one first. The file is written under a temporary name in the same
  // folder and takes its name at Close; a failed page write leaves Aborting set, and Close then
  // discards the document (any old file stays). Without an open document SaveToPS/SaveToPDF
  // fail with Aborting; Close does nothing. Destruction closes open documents.
  void CreatePSFile(const std::filesystem::path& FileName);
  void SaveToPS();
  void ClosePSFile();
  void CreatePDFFile(const std::filesystem::path& FileName);
  void SaveToPDF();
  void ClosePDFFile();

  // ---- metafiles ----
  // Replaces the image with the metafile drawn at Width x Height (both >= 1), at Height with
  // the aspect kept (Width < 0), at Width likewise (Height < 0), or at its own size (both < 0);
  // the larger side is limited to MaxImageEMFSize. Width or Height 0: false, nothing changes.
  // WithAlpha: the alpha channel says where the metafile drew. A metafile that cannot be read
  // or has no size: Aborting, false, the image unchanged.
  bool ImportMetafile(const std::filesystem::path& FileName, int Width, int Height, bool WithAlpha);
  bool ImportMetafile(TStream& Stream, int Width, int Height, bool WithAlpha);
  bool ImportMetaFile(const TIEMetafile& Meta, int Width, int Height, bool WithAlpha);
  // Draws the metafile over the image at (x, y), sized as above (limit 16000), clipped to the
  // image.
  void MergeMetafile(const std::filesystem::path& FileName, int x, int y, int Width, int Height);

  // Vector-object files (types 25 and 27) need a view with layers and objects, which this
  // build does not have: they fail with Aborting.
  bool LoadVectorFile(const std::filesystem::path& FileName, int FileType);
  bool LoadVectorStream(TStream& Stream, int FileType);

  // ---- parameters only, buffers, resources, text ----
  // Read size, bits, resolution, format options and metadata without decoding pixels; the
  // bitmap is not touched. Never raise: any failure leaves FileType 0 (and Aborting set). File
  // forms set FileName, also after a failure. Progress is not reported; the finish event is.
  // ParamsFromFile refuses content that does not match the name's extension.
  virtual void ParamsFromFile(const std::filesystem::path& FileName);
  virtual void ParamsFromFileFormat(const std::filesystem::path& FileName, int Format);
  virtual void ParamsFromStream(TStream& Stream);
  virtual void ParamsFromStreamFormat(TStream& Stream, int Format);
  // Load from memory (not copied); Format 0 detects the content. No data: Aborting, no finish
  // event. In worker-thread mode the buffer must live until WaitThreads returns.
  virtual bool LoadFromBuffer(const void* Buffer, int64_t BufferSize, int Format = 0);
  virtual void ParamsFromBuffer(const void* Buffer, int64_t BufferSize, int Format = 0);
  // Program resources of executable modules do not exist on this platform: always fails with
  // Aborting (no finish event).
  bool LoadFromResource(const std::string& ModulePath, const std::string& ResourceType,
                        const std::string& ResourceName, int Format);
  // Moves to another image of a multi-image file (reloading it); returns the new index.
  int Seek(TIEIOSeekDestination Destination, const std::filesystem::path& FileName = {});
  // The image saved in ImageFormat, as Pascal byte-array source, a hex list or Base64, or the
  // image as characters (ImageFormat unused). Lines end with CR LF. An empty result sets
  // Aborting and writes nothing; the file form writes through a temporary file.
  virtual void SaveToText(const std::filesystem::path& FileName, int ImageFormat, TIETextFormat TextFormat);
  virtual void SaveToText(TStream& Stream, int ImageFormat, TIETextFormat TextFormat);
  // Only Base64 text can be loaded back (by content); other formats raise EIEException.
  bool LoadFromText(const std::filesystem::path& FileName, TIETextFormat TextFormat);
  bool LoadFromText(TStream& Stream, TIETextFormat TextFormat);

  // The per-format operations by type (null entries: not available in this build). The table
  // is filled in imageio_formats.cpp; SetFormatOps replaces a line (start-up and tests only).
  struct TFormatOps {
    bool (*LoadFile)(TImageIO& IO, const std::filesystem::path& FileName) = nullptr;
    bool (*LoadStream)(TImageIO& IO, TStream& Stream) = nullptr;
    void (*SaveFile)(TImageIO& IO, const std::filesystem::path& FileName) = nullptr;
    void (*SaveStream)(TImageIO& IO, TStream& Stream) = nullptr;
  };
  static const TFormatOps& FormatOps(TIOFileType Type);
  static void SetFormatOps(TIOFileType Type, const TFormatOps& Ops);

  // PSD and layered-image files with an attached view: loads fill the view's layer list (PSD
  // when PSD_LoadLayers is set) and saves write it (when it holds layers); otherwise the format's
  // plain reader and writer.
  TFrameReader LayeredReader(TIOFileType Type);
  TFrameWriter LayeredWriter(TIOFileType Type);

private:
  bool LoadFileByType(const std::filesystem::path& FileName, TIOFileType Type);
  bool LoadStreamByType(TStream& Stream, TIOFileType Type);
  void SaveFileByType(const std::filesystem::path& FileName, TIOFileType Type);
  void SaveStreamByType(TStream& Stream, TIOFileType Type);
  bool ExternalLoadFile(const std::filesystem::path& FileName, TIEFileFormatInfo& Row, bool FromLoadFromFile);
  bool ExternalLoadStream(TStream& Stream, TIEFileFormatInfo& Row);
  void ExternalSave(TStream* Stream, const std::filesystem::path* FileName, TIEFileFormatInfo* Row);
  // Parameters-only run of the reader of Format on Stream (Aborting set when there is none).
  void ReadParamsOnly(TStream& Stream, int Format, TProgressRec& Progress);
  void ReadParamsWith(TStream& Stream, int Format, TProgressRec& Progress);
  void AfterGifLoad();  // background and name after a GIF load
  void DetachView();
  void ReplaceWithOwnBitmap();
  friend class TIEIOThread;
  // Runs one queued call on the worker thread.
  void RunQueuedCall(const std::function<void()>& Job);
  // Worker side of SuspendThreads and SetAborting: waits while paused, then takes a pending stop.
  void WorkerCheckpoint();
  const std::atomic<bool>* AsyncStopFlag() const;

  // A multi-page document being written.
  struct TOpenDocument {
    std::unique_ptr<TMIODocumentWriter> Writer;
    std::unique_ptr<TStream> Stream;
    std::filesystem::path FileName, TempName;
    bool Failed = false;
    ~TOpenDocument();
  };
  void CreateDocument(std::unique_ptr<TOpenDocument>& Doc, const std::filesystem::path& FileName, TIOFileType Type);
  void AddDocumentPage(TOpenDocument* Doc);
  void CloseDocument(std::unique_ptr<TOpenDocument>& Doc);
  std::unique_ptr<TOpenDocument> fPS_handle, fPDF_handle;

  TIEBitmap* fIEBitmap = nullptr;
  std::unique_ptr<TIEBitmap> fOwnBitmap;
  bool fIEBitmapCreated = true;
  TImageView* fImageView = nullptr;
  TRGB fBackground{};
  TIEDitherMethod fDefaultDitherMethod = ieThreshold;
  // Bytes the running load's reader had before it (-1: none yet), to tell a bomb from damage.
  int64_t fReadBytes = -1;
  std::unique_ptr<TIOParamsVals> fParams;
  std::unique_ptr<TIEIOThread, TIEIOThreadDeleter> fAsync;
};

// Removes frame Index of a GIF file; returns the frames left (0 when nothing could be done).
int DeleteGifFrameInFile(const std::filesystem::path& FileName, int Index);
