/*
 * Fills the strip or the grid with the selected collection's thumbnails and shows a chosen one in
 * the main view. UpdateThumbnailsFromTheThread() lists the store's files, leaves out those already
 * shown and starts a worker; its results come back as queued calls to LoadOneThumbnail() and
 * finally FinishThumbnails(). Both compare their run number with fRun, which each stop and each
 * start raises, so late calls do nothing. The parameter records follow the view through its
 * structure hook, so an index means the same thumbnail in both. Stopping a run blocks the caller
 * until the worker has ended.
 */
#include "app/thumbnails.h"

#include <QCoreApplication>
#include <QDir>
#include <QString>

#include <algorithm>
#include <cmath>
#include <set>
#include <system_error>

#include "app/collections.h"
#include "app/routines.h"
#include "app/thumbnailview.h"
#include "imageio/imageio.h"
#include "imageio/loadatsize.h"
#include "imageio/params.h"
#include "platform/imageproc.h"
#include "platform/view.h"

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// loading one thumbnail

// The image at about the thumbnail's size (JPEG and camera raw files decode scaled down), then
// resampled to fit.
bool LoadThumbnailBitmap(const fs::path& file, int W, int H, TIEBitmap& bitmap, TIOParamsVals& params) {
  try {
    // The parameters without the pixels, then the pixels at about the thumbnail's size (JPEG
    // files decode scaled down, which is most of a strip's cost).
    TImageIO io;
    // Read before the pixels, so params can be filled even when the picture itself then fails to
    // decode.
    io.ParamsFromFile(file);
    params.Assign(io.Params());
    TIEBitmap src;
    bool ok = LoadBitmapForSize(src, file, W, H, true) && !src.IsEmpty();
    if (!ok) {
      // The sized load refuses images of 2 x 2 pixels or less (a small cursor, say) and goes by
      // the extension alone; the main view loads by extension and then by content. Whatever the
      // view can show gets its thumbnail, so the same load decides here.
      TImageIO whole;
      whole.Params().SetEnableAdjustOrientation(true);
      ok = whole.LoadFromFile(file) && !whole.IEBitmap()->IsEmpty();
      if (ok) src.Swap(*whole.IEBitmap());
    }
    if (!ok) {
      bitmap.FreeImage();
      return false;
    }
    // The smaller ratio makes both sides fit, and 1.0 stops enlarging. A 4000 x 3000 picture for
    // 168 x 100 gives min(0.042, 0.0333, 1.0), so 133 x 100; a 50 x 40 one keeps its size.
    const double s = std::min({double(W) / src.Width(), double(H) / src.Height(), 1.0});
    // Very flat pictures would round to nothing: 10000 x 20 at 0.0168 has a height of 0.336, which
    // is raised to 1.
    const int nw = std::max(1, int(std::lround(src.Width() * s)));
    const int nh = std::max(1, int(std::lround(src.Height() * s)));
    // A picture that already has the right size is moved, which saves a resampling pass.
    if (nw == src.Width() && nh == src.Height()) bitmap = std::move(src);
    else IEResample(src, bitmap, nw, nh, rfFastLinear);
    return true;
  } catch (...) {  // a file too large or too broken to decode is a thumbnail that cannot be read
    // Catching here costs one thumbnail only; an exception that reached Execute() would end the
    // whole run.
    bitmap.FreeImage();
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// parameter records beside a view

TThumbnailParams::TThumbnailParams(TImageMView& view) : fView(view) {
  // Thumbnails already in the view get empty slots, which GetParams() fills on first use.
  fParams.resize(size_t(view.ImageCount()));
  // A hook that was set earlier is kept and called after the records have been changed, so it
  // finds them in step with the view.
  view.OnStructureChange = [this, previous = view.OnStructureChange](TImageMView::ChangeKind k, int a, int b) {
    switch (k) {
      case TImageMView::ckInsert:
        // The records can be fewer than the thumbnails, so the position is limited to the end:
        // inserting at 5 with three records puts the slot at 3.
        fParams.insert(fParams.begin() + std::min<std::ptrdiff_t>(a, std::ptrdiff_t(fParams.size())), nullptr);
        break;
      case TImageMView::ckDelete:
        if (a >= 0 && size_t(a) < fParams.size()) fParams.erase(fParams.begin() + a);
        break;
      case TImageMView::ckMove:
        if (a >= 0 && b >= 0 && size_t(a) < fParams.size() && size_t(b) < fParams.size()) {
          // Taken out first and then inserted, so b is the final position: moving 0 to 2 turns A B
          // C D into B C A D.
          auto p = std::move(fParams[size_t(a)]);
          fParams.erase(fParams.begin() + a);
          fParams.insert(fParams.begin() + b, std::move(p));
        }
        break;
      case TImageMView::ckSwap:
        if (a >= 0 && b >= 0 && size_t(a) < fParams.size() && size_t(b) < fParams.size())
          std::swap(fParams[size_t(a)], fParams[size_t(b)]);
        break;
      case TImageMView::ckClear:
        fParams.clear();
        break;
    }
    if (previous) previous(k, a, b);
  };
}

// The hook holds this, so it must not stay on the view after the records are gone. The view has to
// outlive this object.
TThumbnailParams::~TThumbnailParams() { fView.OnStructureChange = nullptr; }

// An index outside the view throws. The reference survives growth of the list, because each record
// is held by its own pointer, but it ends when its thumbnail is deleted.
TIOParamsVals& TThumbnailParams::GetParams(int idx) {
  if (idx < 0 || idx >= fView.ImageCount()) throw std::out_of_range("thumbnail index");
  if (fParams.size() < size_t(fView.ImageCount())) fParams.resize(size_t(fView.ImageCount()));
  auto& p = fParams[size_t(idx)];
  if (!p) p = std::make_unique<TIOParamsVals>();
  return *p;
}

// Each record list must belong to the view passed with it, because GetParams() checks the index
// against its own view.
void AssignThumbnails(TImageMView& dst, TThumbnailParams& dstParams, TImageMView& src, TThumbnailParams& srcParams) {
  // Copying a view onto itself would clear the source before it was read.
  if (&dst == &src) return;
  dst.Clear();
  for (int i = 0; i < src.ImageCount(); ++i) {
    const int j = dst.AppendImage();
    if (src.HasBitmap(i)) dst.GetBitmap(j).Assign(src.GetBitmap(i));
    dst.SetImageFileName(j, src.ImageFileName(i));
    dstParams.GetParams(j).Assign(srcParams.GetParams(i));
  }
  dst.SetSelectedImage(src.SelectedImage());
  dst.Update();
}

// ---------------------------------------------------------------------------------------------
// the worker

TThumbnailThread::TThumbnailThread(std::vector<std::string> files, int W, int H, TLoader loader, TDeliver deliver,
                                   TFinish finish)
    : fFiles(std::move(files)),
      fW(W),
      fH(H),
      fLoader(std::move(loader)),
      fDeliver(std::move(deliver)),
      fFinish(std::move(finish)) {}

// The thread uses this object's members, and destroying a std::thread that is still joinable would
// end the program, so it is joined first.
TThumbnailThread::~TThumbnailThread() {
  Terminate();
  WaitFor();
}

// One object makes one run: a second call does nothing, whether the thread is still working or has
// finished.
void TThumbnailThread::Start() {
  if (!fThread.joinable() && !Finished()) fThread = std::thread([this] { Execute(); });
}

// A thread cannot join itself, hence the id test. Calling this again after the join returns at
// once.
void TThumbnailThread::WaitFor() {
  if (fThread.joinable() && fThread.get_id() != std::this_thread::get_id()) fThread.join();
}

void TThumbnailThread::Execute() {
  std::string error;
  try {
    for (const std::string& file : fFiles) {
      if (Terminated()) break;
      std::error_code ec;
      // Such a file delivers no item at all, unlike one that exists but cannot be decoded, which
      // is delivered with Loaded false.
      if (file.empty() || !fs::is_regular_file(fs::path(file), ec)) continue;  // vanished files are skipped
      auto item = std::make_unique<TItem>();
      item->FileName = file;
      item->Bitmap = std::make_unique<TIEBitmap>();
      item->Params = std::make_unique<TIOParamsVals>();
      item->Loaded = fLoader && fLoader(file, fW, fH, *item->Bitmap, *item->Params);
      // Decoding can take long, so termination is looked at again and the finished item is dropped
      // rather than delivered to a run that was stopped.
      if (Terminated()) break;
      fDeliver(std::move(item));
    }
  } catch (const std::exception& e) {
    // An empty text means success to fFinish, so an exception without a message gets a default
    // one.
    error = e.what()[0] ? e.what() : "Thumbnail worker failed";
  } catch (...) {
    error = "Thumbnail worker failed";
  }
  // fFinished is set after the callback, so Finished() may still be false while the end of the run
  // is already queued for the GUI thread.
  if (!Terminated() && fFinish) fFinish(error);
  fFinished.store(true, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// the controller

TThumbnails::TThumbnails(TCollectionsStore& store, TImageMView& strip, TImageMView& grid, QObject* parent)
    : QObject(parent), StripParams(strip), GridParams(grid), fStore(store), fStrip(strip), fGrid(grid) {
  // The store gets a function rather than a fixed view, so it follows the grid being shown or
  // hidden between two calls.
  fStore.ViewInUse = [this]() -> TImageMView& { return ViewInUse(); };
}

TThumbnails::~TThumbnails() {
  // The worker's callbacks hold this, so it has to end before any member goes. The replacement
  // below captures only the strip pointer and stays usable without the controller.
  StopThumbnailThread();
  TImageMView* strip = &fStrip;  // outlives this controller
  fStore.ViewInUse = [strip]() -> TImageMView& { return *strip; };
}

// Without a GridVisible function the grid counts as hidden.
TImageMView& TThumbnails::ViewInUse() { return GridVisible && GridVisible() ? fGrid : fStrip; }

TThumbnailParams& TThumbnails::ParamsInUse() { return ParamsOf(ViewInUse()); }

// Gives an empty list when no collection is selected or the data set is closed. The filter set
// here stays on the data set after the call.
void TThumbnails::CollectFileNames(std::vector<std::string>& names) {
  names.clear();
  TClientDataSet& ds = fStore.ClientDataSet1;
  if (fStore.ItemIndex() < 0 || !ds.Active()) return;
  TCollectionsStore::SetCollectionFilter(ds, TCollectionsStore::ViewFilter(fStore.SelectedCollection()));
  std::set<QString> seen;  // one thumbnail per file whatever the case of its records
  for (ds.First(); !ds.Eof(); ds.Next()) {
    const std::string f = ds.FieldByName("Filename").AsString();
    // The first spelling wins: after "Photo.JPG", a record "photo.jpg" adds no second thumbnail.
    if (seen.insert(QString::fromStdString(f).toCaseFolded()).second) names.push_back(f);
  }
  ds.First();
}

// The caller must clear the view for a complete refill, as CollectionChanged() does; otherwise
// only files it lacks are decoded.
void TThumbnails::UpdateThumbnailsFromTheThread() {
  StopThumbnailThread();
  // Stopping has raised the number already; raising it again gives this run its own. From 4, the
  // stop makes 5 and this run is 6.
  const uint64_t run = ++fRun;
  fRunView = &ViewInUse();
  std::vector<std::string> names;
  CollectFileNames(names);
  // What the view shows already is not decoded again: a new run is a refresh.
  std::set<std::string> shown;
  for (int i = 0; i < fRunView->ImageCount(); ++i) shown.insert(fRunView->ImageFileName(i));
  names.erase(std::remove_if(names.begin(), names.end(), [&](const std::string& f) { return shown.count(f) > 0; }),
              names.end());
  const bool grid = fRunView == &fGrid;
  const int W = grid ? GridThumbWidth : StripThumbWidth;
  const int H = grid ? GridThumbHeight : StripThumbHeight;

  // Sizes and Loader are copied into the worker, so changing them during a run takes effect with
  // the next one.
  fThread = std::make_unique<TThumbnailThread>(
      std::move(names), W, H, Loader,
      [this, run](std::unique_ptr<TThumbnailThread::TItem> item) {
        // A lambda that holds a unique_ptr cannot be copied, so the item is shared instead; it is
        // freed with the queued call, whether that runs or is dropped.
        std::shared_ptr<TThumbnailThread::TItem> shared(item.release());
        QMetaObject::invokeMethod(this, [this, run, shared] { LoadOneThumbnail(run, *shared); }, Qt::QueuedConnection);
      },
      [this, run](const std::string& error) {
        QMetaObject::invokeMethod(this, [this, run, error] { FinishThumbnails(run, error); }, Qt::QueuedConnection);
      });
  fThread->Start();
}

// Waits for the file being decoded, since the worker tests for termination only before and after a
// load. Harmless when no worker exists.
void TThumbnails::StopThumbnailThread() {
  ++fRun;  // whatever the old run has queued is dropped when it arrives
  if (fThread) {
    fThread->Terminate();
    fThread->WaitFor();
    fThread.reset();
  }
  fRunView = nullptr;
}

bool TThumbnails::ThumbnailThreadRunning() const { return fThread && !fThread->Finished(); }

// Both views are searched, as either may hold the file. Counting down keeps the remaining indices
// valid while images are deleted.
void TThumbnails::ForgetThumbnail(const std::string& file) {
  for (TImageMView* view : {&fStrip, &fGrid})
    for (int i = view->ImageCount(); i-- > 0;)
      if (view->ImageFileName(i) == file) view->DeleteImage(i);
}

void TThumbnails::CollectionChanged() {
  StopThumbnailThread();
  // Cleared before the update, which skips files the view still shows.
  ViewInUse().Clear();
  UpdateThumbnailsFromTheThread();
}

void TThumbnails::LoadOneThumbnail(uint64_t run, TThumbnailThread::TItem& item) {
  // Queued calls can outlast their run; the number rejects them before the view is touched.
  if (run != fRun || !fRunView) return;
  TImageMView& view = *fRunView;
  // The file may have entered the view by another way since the run's list was made, so it is
  // looked for again.
  for (int i = 0; i < view.ImageCount(); ++i)
    if (view.ImageFileName(i) == item.FileName) return;
  const int idx = view.AppendImage();
  if (item.Loaded) view.GetBitmap(idx) = std::move(*item.Bitmap);
  else WrongImage(view.GetBitmap(idx));
  view.SetImageFileName(idx, item.FileName);
  ParamsOf(view).GetParams(idx).Assign(*item.Params);
  view.SetSelectedImage(idx);
  view.Update();
}

void TThumbnails::FinishThumbnails(uint64_t run, const std::string& error) {
  if (run != fRun) return;
  // Kept in a local because fRunView is reset before the callbacks; one of them may therefore
  // start a new run without losing its state.
  TImageMView* view = fRunView;
  if (fThread) {
    fThread->WaitFor();  // it has delivered its last call and is ending
    fThread.reset();
  }
  fRunView = nullptr;
  if (!error.empty()) {
    if (OnWorkerError) OnWorkerError(error);
  } else if (view) {
    // An empty view gives -1, which is no selection. The data set is moved to its last record to
    // go with the last thumbnail.
    view->SetSelectedImage(view->ImageCount() - 1);
    if (fStore.ClientDataSet1.Active()) fStore.ClientDataSet1.Last();
    view->Update();
  }
  // Hidden on an error too, or "Loading collection..." would stay up for good.
  if (OnHideMessageWindow) OnHideMessageWindow();
  if (OnFinished) OnFinished();
}

void TThumbnails::WrongImage(TIEBitmap& bitmap) {
  // The error picture ships beside the program; the working folder is the fallback.
  const QString name = QStringLiteral("ErrorImage.png");
  for (const QString& dir : {QCoreApplication::applicationDirPath(), QDir::currentPath()}) {
    const fs::path p = fs::path(QDir(dir).filePath(name).toStdString());
    std::error_code ec;
    if (dir.isEmpty() || !fs::is_regular_file(p, ec)) continue;
    TIOParamsVals params;
    // The picture's own parameters are discarded, so the thumbnail's record stays that of the
    // unreadable file. If neither folder has a usable picture, no error picture is set.
    if (LoadThumbnailBitmap(p, StripThumbWidth, StripThumbHeight, bitmap, params)) return;
  }
}

// Tries the file itself, then the stored thumbnail, then an empty view. OnThumbnailShown is called
// in all three cases, with the record of the thumbnail.
void TThumbnails::ShowThumbnail(TImageMView& view) {
  const int idx = view.SelectedImage();
  if (idx < 0 || !MainView) return;
  const std::string file = view.ImageFileName(idx);
  bool shown = false;
  std::error_code ec;
  if (!file.empty() && fs::is_regular_file(fs::path(file), ec)) {
    // By extension or content: a collected PNG or TIFF shows as well as a JPEG.
    TImageIO io;
    // Upright, as its thumbnail is.
    io.Params().SetEnableAdjustOrientation(true);
    if (io.LoadFromFile(file) && !io.IEBitmap()->IsEmpty()) {
      MainView->IEBitmap() = std::move(*io.IEBitmap());
      // The resolution is set only when the file was loaded; the fallbacks leave it as it was.
      MainView->SetDpi(io.Params().DpiX(), io.Params().DpiY());
      shown = true;
    }
  }
  if (!shown) {
    if (view.HasBitmap(idx)) MainView->IEBitmap().Assign(view.GetBitmap(idx));
    else MainView->IEBitmap().FreeImage();
  }
  MainView->Fit = true;
  MainView->Update();
  if (OnThumbnailShown) OnThumbnailShown(file, ParamsOf(view).GetParams(idx));
}

void TThumbnails::HotKeyManager1HotKeyPressed(bool pageDown) {
  TImageMView& strip = fStrip;
  const int n = strip.ImageCount();
  if (n == 0) return;
  const int sel = strip.SelectedImage();
  int next;
  // With five thumbnails, Page Down goes from 4 to 0 and Page Up from 0 to 4. With none selected
  // (-1), Page Down takes 0 and Page Up 4.
  if (pageDown) next = (sel < 0 || sel + 1 >= n) ? 0 : sel + 1;
  else next = sel <= 0 ? n - 1 : sel - 1;
  strip.SetSelectedImage(next);
  strip.Update();
  const std::string file = strip.ImageFileName(next);
  std::error_code ec;
  // The selection has moved by now even if the file is gone; in that case the main view is blanked
  // instead of showing the stored thumbnail.
  if (!file.empty() && fs::is_regular_file(fs::path(file), ec)) {
    if (OnSetAFilename) OnSetAFilename(file);
    ShowThumbnail(strip);
  } else if (OnBlankView) {
    OnBlankView();
  }
}

// An index outside the view gives an empty hint. ParamsOf() treats each view that is not the grid
// as the strip, so only these two may be passed.
std::string TThumbnails::ThumbnailHint(TImageMView& view, int idx) {
  if (idx < 0 || idx >= view.ImageCount()) return {};
  std::string name = ExtractFileName(view.ImageFileName(idx));
  if (&view == &fStrip) {
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(dot);
  }
  TIOParamsVals& p = ParamsOf(view).GetParams(idx);
  // Qt tooltips show a carriage return, so the lines are parted by line feeds alone.
  return name + "\nWidth: " + FormatIntWithSeparators(p.Width).toStdString() + "\nHeight: " +
         FormatIntWithSeparators(p.Height).toStdString();
}

// The handlers hold this and the widget's model, so both must live as long as the widget can call
// them. The callbacks are tested at each event and may be set after attaching.
void TThumbnails::AttachView(TThumbnailView& widget) {
  TImageMView* model = &widget.Model();
  widget.HintFor = [this, model](int idx) { return ThumbnailHint(*model, idx); };
  widget.OnDblClick = [this, model](int idx) {
    if (idx < 0 || idx >= model->ImageCount()) return;
    // Shows the selected thumbnail, whereas the file name below comes from idx, so the widget must
    // have selected idx before it calls this.
    ShowThumbnail(*model);
    if (OnSetAFilename) OnSetAFilename(model->ImageFileName(idx));
  };
  widget.OnHover = [this](int idx) {
    if (idx < 0 && OnHoverNone) OnHoverNone();
  };
  widget.OnBeginDrag = [this, model] {
    if (OnBeginDrag) OnBeginDrag(*model);
  };
}
