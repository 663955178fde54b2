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

#include "imageio/progress.h"
#include "imageio/registry.h"
#include "imageio/urlload.h"
#include "platform/bitmap.h"

class TStream;
class TIOParamsVals;
class TImageView;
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
  // The common saver frame; Convert24 turns anything but ie24RGB and ie1g into ie24RGB first.
  // A null writer fails the save (Aborting) without creating anything.
  void SaveFileFrame(const std::filesystem::path& FileName, TIOFileType Type, bool Convert24,
                     const TFrameWriter& Writer);
  void SaveStreamFrame(TStream& Stream, TIOFileType Type, bool Convert24, const TFrameWriter& Writer);
  // A progress record on this object's handler and Aborting flag.
  TProgressRec MakeProgress();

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

private:
  bool LoadFileByType(const std::filesystem::path& FileName, TIOFileType Type);
  bool LoadStreamByType(TStream& Stream, TIOFileType Type);
  void SaveFileByType(const std::filesystem::path& FileName, TIOFileType Type);
  void SaveStreamByType(TStream& Stream, TIOFileType Type);
  bool ExternalLoadFile(const std::filesystem::path& FileName, TIEFileFormatInfo& Row, bool FromLoadFromFile);
  bool ExternalLoadStream(TStream& Stream, TIEFileFormatInfo& Row);
  void ExternalSave(TStream* Stream, const std::filesystem::path* FileName, TIEFileFormatInfo* Row);
  void DetachView();
  void ReplaceWithOwnBitmap();
  friend class TIEIOThread;
  // Runs one queued call on the worker thread.
  void RunQueuedCall(const std::function<void()>& Job);
  // Worker side of SuspendThreads and SetAborting: waits while paused, then takes a pending stop.
  void WorkerCheckpoint();
  const std::atomic<bool>* AsyncStopFlag() const;

  TIEBitmap* fIEBitmap = nullptr;
  std::unique_ptr<TIEBitmap> fOwnBitmap;
  bool fIEBitmapCreated = true;
  TImageView* fImageView = nullptr;
  TRGB fBackground{};
  std::unique_ptr<TIOParamsVals> fParams;
  std::unique_ptr<TIEIOThread, TIEIOThreadDeleter> fAsync;
};
