#pragma once
// The thumbnails of the selected collection: the worker that builds them, the parameter records
// kept with each thumbnail, and the controller that fills the view in use (the main window's strip,
// or the undocked window's grid while it is visible), steps through it and shows a thumbnail's image.
//
// The worker decodes on its own thread (each run with its own TImageIO) and hands each finished
// thumbnail to the GUI thread with a queued call, so the window never waits for a file. Everything
// that touches the store or the views runs on the GUI thread. There is at most one worker: a new run
// stops the old one first, and every queued delivery carries its run's number, so nothing of an old
// run can land in a view that has been cleared for a new one.
#include <QObject>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/bitmap.h"

class TIOParamsVals;
class TImageMView;
class TImageView;
class TCollectionsStore;
class TThumbnailView;

// Loads a file as a thumbnail fitting W x H (never enlarged), turned upright by its EXIF
// orientation, and fills params with the file's parameters. False when the file cannot be read or
// is too small to show (2 x 2 pixels or less). Thread-safe: each call uses its own I/O object.
bool LoadThumbnailBitmap(const std::filesystem::path& file, int W, int H, TIEBitmap& bitmap, TIOParamsVals& params);

// One parameter record per thumbnail of a view, following its inserts, deletes, moves and clears.
class TThumbnailParams {
public:
  explicit TThumbnailParams(TImageMView& view);
  ~TThumbnailParams();
  TThumbnailParams(const TThumbnailParams&) = delete;
  TThumbnailParams& operator=(const TThumbnailParams&) = delete;
  // The record of thumbnail idx (created empty when the view has such a thumbnail).
  TIOParamsVals& GetParams(int idx);

private:
  TImageMView& fView;
  std::vector<std::unique_ptr<TIOParamsVals>> fParams;
};

// Copies every thumbnail (bitmap, file name, parameters) and the selection of one view into another.
void AssignThumbnails(TImageMView& dst, TThumbnailParams& dstParams, TImageMView& src, TThumbnailParams& srcParams);

// One run of the worker over a list of files.
class TThumbnailThread {
public:
  struct TItem {
    std::string FileName;
    std::unique_ptr<TIEBitmap> Bitmap;
    std::unique_ptr<TIOParamsVals> Params;
    bool Loaded = false;  // false: the file could not be read (the thumbnail shows the error image)
  };
  using TLoader = std::function<bool(const std::filesystem::path&, int W, int H, TIEBitmap&, TIOParamsVals&)>;
  // Called on the worker thread: each finished thumbnail, then once at the end (error empty unless
  // the run failed; not called after a termination).
  using TDeliver = std::function<void(std::unique_ptr<TItem>)>;
  using TFinish = std::function<void(const std::string& error)>;

  TThumbnailThread(std::vector<std::string> files, int W, int H, TLoader loader, TDeliver deliver, TFinish finish);
  ~TThumbnailThread();  // terminates and waits
  TThumbnailThread(const TThumbnailThread&) = delete;
  TThumbnailThread& operator=(const TThumbnailThread&) = delete;

  void Start();
  // The run stops before its next file.
  void Terminate() { fTerminated.store(true, std::memory_order_release); }
  bool Terminated() const { return fTerminated.load(std::memory_order_acquire); }
  void WaitFor();
  bool Finished() const { return fFinished.load(std::memory_order_acquire); }

private:
  void Execute();

  std::vector<std::string> fFiles;
  int fW, fH;
  TLoader fLoader;
  TDeliver fDeliver;
  TFinish fFinish;
  std::atomic<bool> fTerminated{false};
  std::atomic<bool> fFinished{false};
  std::thread fThread;
};

class TThumbnails : public QObject {
  Q_OBJECT
public:
  static constexpr int StripThumbWidth = 168;
  static constexpr int StripThumbHeight = 100;

  // The store's view in use becomes this controller's.
  TThumbnails(TCollectionsStore& store, TImageMView& strip, TImageMView& grid, QObject* parent = nullptr);
  ~TThumbnails() override;  // stops the worker and waits for it

  TThumbnailParams StripParams, GridParams;

  // ---- settings and collaborators ----
  std::function<bool()> GridVisible;                  // the undocked window is shown
  int GridThumbWidth = 300, GridThumbHeight = 200;    // the "Undocked Thumbnail Sizes" option
  TThumbnailThread::TLoader Loader = LoadThumbnailBitmap;
  TImageView* MainView = nullptr;                     // the main window's image view
  std::function<void()> OnHideMessageWindow;          // "Loading collection..." goes away
  std::function<void(const std::string&)> OnWorkerError;  // show what ended a worker
  // After a thumbnail's image was put in the main view: its file and parameter record (details,
  // level icon and zoom step are the main window's).
  std::function<void(const std::string& file, TIOParamsVals& params)> OnThumbnailShown;
  std::function<void(const std::string& file)> OnSetAFilename;
  std::function<void()> OnBlankView;                  // hot key on a thumbnail whose file is gone
  std::function<void()> OnFinished;                   // a run finished (after FinishThumbnails)
  std::function<void()> OnHoverNone;                  // pointer over no thumbnail: grey level icon
  std::function<void(TImageMView& view)> OnBeginDrag; // start dragging the view's selection

  // Connects a thumbnail widget over the strip or the grid: hints, double click (the image is
  // shown and becomes AFilename), hovering and drag starts.
  void AttachView(TThumbnailView& widget);

  TImageMView& Strip() { return fStrip; }
  TImageMView& Grid() { return fGrid; }
  TImageMView& ViewInUse();
  // A file was written anew: its thumbnails go, so that the next update makes them again (with
  // the new picture and size).
  void ForgetThumbnail(const std::string& file);
  TThumbnailParams& ParamsInUse();
  TThumbnailParams& ParamsOf(TImageMView& view) { return &view == &fGrid ? GridParams : StripParams; }

  // ---- the worker ----
  // Fills the view in use with the selected collection's images that it does not show yet. A
  // running worker is stopped first.
  void UpdateThumbnailsFromTheThread();
  // Stops the worker (between two files) and waits; nothing more of its run is shown.
  void StopThumbnailThread();
  bool ThumbnailThreadRunning() const;
  // Another collection was selected: the view in use is emptied and refilled.
  void CollectionChanged();

  // ---- showing and stepping ----
  void ShowSelectedThumbnail() { ShowThumbnail(ViewInUse()); }
  // Puts the selected thumbnail's image (its file; the stored thumbnail when the file is gone) in
  // the main view, fitted.
  void ShowThumbnail(TImageMView& view);
  // Page Down (next, the first after the last) or Page Up (previous, the last before the first)
  // on the strip, then shows the image.
  void HotKeyManager1HotKeyPressed(bool pageDown);
  // "name\nWidth: 1,234\nHeight: 567" (the strip leaves the extension out).
  std::string ThumbnailHint(TImageMView& view, int idx);

private:
  void CollectFileNames(std::vector<std::string>& names);
  void LoadOneThumbnail(uint64_t run, TThumbnailThread::TItem& item);
  void FinishThumbnails(uint64_t run, const std::string& error);
  void WrongImage(TIEBitmap& bitmap);

  TCollectionsStore& fStore;
  TImageMView& fStrip;
  TImageMView& fGrid;
  std::unique_ptr<TThumbnailThread> fThread;
  TImageMView* fRunView = nullptr;
  uint64_t fRun = 0;  // number of the current run; GUI thread only
};
