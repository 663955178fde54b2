#include "app/localimages.h"

#include <chrono>
#include <thread>

#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QString>
#include <QStandardPaths>
#include <QStringList>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "app/collections.h"
#include "app/levels.h"
#include "app/links.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/registry.h"
#include "platform/imageproc.h"
#include "platform/streams.h"
#include "platform/view.h"

namespace fs = std::filesystem;

namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string ExtensionOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string WithoutExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

bool SameContent(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::istreambuf_iterator<char> ia(fa), ib(fb), end;
  while (ia != end && ib != end)
    if (*ia++ != *ib++) return false;
  return ia == end && ib == end;
}

// The hourglass while a command runs; the old cursor back on every way out.
struct TWaitCursor {
  bool set = qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
  TWaitCursor() {
    if (set) QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  }
  ~TWaitCursor() {
    if (set) QGuiApplication::restoreOverrideCursor();
  }
};

}  // namespace

TLocalImages::TLocalImages(TLocalImagesHost host, TLocalImagesSettings settings)
    : host_(std::move(host)), settings_(std::move(settings)) {
  if (!host_.FlashFailureCursor) host_.FlashFailureCursor = [] { ::FlashFailureCursor(); };
  if (!host_.ChooseFile) host_.ChooseFile = [this] { return ChooseImageFile(host_.DialogParent); };
}

void TLocalImages::Flash() { host_.FlashFailureCursor(); }

void TLocalImages::Refuse(const std::string& text) {
  if (host_.Dialogs)
    host_.Dialogs->Show(host_.DialogParent, "Warning", QString::fromStdString(text), TMsgDlgType::mtWarning,
                        TMsgDlgButtons::mbOK);
  else
    Flash();
}

void TLocalImages::File(const std::string& file) {
  if (host_.AddToCollection) host_.AddToCollection(file);
  if (host_.UpdateThumbnailsFromTheThread) host_.UpdateThumbnailsFromTheThread();
  if (host_.GetEXIFData) host_.GetEXIFData(file);
  if (host_.DrawLevelIconState) host_.DrawLevelIconState(false, false, false);
  if (host_.SetShareLinkString) host_.SetShareLinkString("");
}

std::string TLocalImages::WebImageName(const std::string& imageName, const std::tm& t) {
  if (Lower(ExtensionOf(imageName)) == ".jpg") return imageName;
  char buf[64];
  const int hour12 = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
  std::snprintf(buf, sizeof buf, "Image_%02d_%02d_%04d_%02d_%02d_%02d_%s", t.tm_mon + 1, t.tm_mday,
                t.tm_year + 1900, hour12, t.tm_min, t.tm_sec, t.tm_hour < 12 ? "am" : "pm");
  return buf;
}

std::optional<fs::path> TLocalImages::CopyIntoFolder(const fs::path& file, const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  const std::string name = file.filename().string();
  fs::path target = folder / file.filename();
  for (int n = 2; fs::exists(target, ec); ++n) {
    if (fs::equivalent(file, target, ec) || SameContent(file, target)) return target;  // already there
    target = folder / (WithoutExtension(name) + " (" + std::to_string(n) + ")" + ExtensionOf(name));
    if (n > 10000) return std::nullopt;
  }
  // Through a temporary name, so that a failed copy leaves no partial file under the real one.
  const fs::path tmp = folder / ("." + target.filename().string() + ".part");
  if (!fs::copy_file(file, tmp, fs::copy_options::overwrite_existing, ec)) {
    fs::remove(tmp, ec);
    return std::nullopt;
  }
  // The collected copy is ours: notes and edits are written to it even when the user's original
  // was read-only (savers refuse read-only files).
  fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add, ec);
  fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return std::nullopt;
  }
  return target;
}

std::optional<fs::path> TLocalImages::FetchWebImage(const std::string& /*protocol*/, const std::string& link,
                                                    const std::string& /*hostPart*/, const std::string& imageName) {
  if (!IsValidLink(link)) {
    Flash();
    return std::nullopt;
  }
  THttpOptions http = settings_.Http;
  http.FollowRedirects = true;
  http.UserAgent = UserAgent;
  THttpResult r;
  {
    // On a thread of its own: the window stays responsive and the user can cancel.
    std::atomic<bool> stop{false}, done{false};
    http.StopRequest = &stop;
    if (host_.Progress) host_.Progress("Downloading the image...");
    std::thread getter([&] {
      r = HttpGet(link, http);
      done.store(true, std::memory_order_release);
    });
    while (!done.load(std::memory_order_acquire)) {
      if (host_.Cancel && host_.Cancel->load(std::memory_order_acquire)) stop.store(true, std::memory_order_release);
      if (host_.Pump) host_.Pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    getter.join();
    if (host_.Progress) host_.Progress("");
    if (host_.Cancel && host_.Cancel->load(std::memory_order_acquire)) return std::nullopt;  // nothing saved
  }
  if (!r.Ok()) {
    Flash();
    return std::nullopt;
  }
  TImageIO& io = *host_.MainIO;
  TIEMemStream stream(r.Body.data(), int64_t(r.Body.size()));
  bool loaded = false;
  try {
    loaded = io.LoadFromStream(stream) && !io.Aborting;
  } catch (...) {
    loaded = false;
  }
  TIEBitmap& bmp = host_.MainView->IEBitmap();
  if (!loaded || bmp.Width() <= 0) {
    Flash();
    return std::nullopt;
  }
  if (bmp.PixelFormat() != ie24RGB) bmp.ConvertToPixelFormat(ie24RGB);
  SmoothBlocks(bmp, 15);
  IESharpen(bmp, 8, 2);
  host_.MainView->Update();
  if (host_.Fit) host_.Fit();
  if (host_.SetZoomStep) host_.SetZoomStep(1);
  if (imageName.empty() || (bmp.Width() < 200 && bmp.Height() < 200)) {
    if (host_.BlankView) host_.BlankView();
    Flash();
    return std::nullopt;
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string name = WebImageName(imageName, local);
  if (ExtensionOf(name).empty()) name += ".jpg";
  const auto path = ImagePathInFolder(settings_.ImagesFolder, FolderName, name);
  if (!path) {
    Flash();
    return std::nullopt;
  }
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  io.Params().EXIF_XPAuthor.clear();
  try {
    io.SaveToFileJpeg(*path);
  } catch (...) {
    io.Aborting = true;
  }
  if (io.Aborting || !fs::is_regular_file(*path, ec)) return std::nullopt;  // not filed
  if (!settings_.DuplicateFile ||
      !(host_.IsInSelectedCollection && host_.IsInSelectedCollection(WithoutExtension(name) + ".jpg")))
    File(path->string());
  return *path;
}

std::optional<fs::path> TLocalImages::OpenLocalImage(const std::string& path) {
  TImageIO& io = *host_.MainIO;
  bool loaded = false;
  try {
    io.Params().SetEnableAdjustOrientation(true);  // upright, as its thumbnail will be
    loaded = io.LoadFromFile(path, -1) && !io.Aborting;
  } catch (...) {
    loaded = false;
  }
  if (!loaded || host_.MainView->IEBitmap().IsEmpty()) {
    Flash();
    return std::nullopt;
  }
  if (host_.Fit) host_.Fit();
  if (host_.SetZoomStep) host_.SetZoomStep(1);
  io.Params().EXIF_XPAuthor.clear();
  if (host_.GetEXIFData) host_.GetEXIFData(path);
  const auto copy = CopyIntoFolder(path, Folder());
  if (!copy) {
    Flash();
    return std::nullopt;
  }
  // From here the image in view is the collected copy: notes saved later go into it, never
  // into the user's original.
  io.Params().FileName = copy->string();
  if (host_.AddToCollection && host_.AddToCollection(copy->string()) && host_.UpdateThumbnailsFromTheThread)
    host_.UpdateThumbnailsFromTheThread();
  if (host_.GetEXIFData) host_.GetEXIFData(copy->string());
  if (host_.DrawLevelIcon) host_.DrawLevelIcon(false, 0, 1, false, false);
  return copy;
}

std::optional<fs::path> TLocalImages::Open1Click() {
  // Nothing chosen could be filed without a collection: said before the user looks for a file.
  if (!host_.SelectedCollection || host_.SelectedCollection().empty()) {
    if (host_.Dialogs)
      host_.Dialogs->Show(host_.DialogParent, "Collection Not Selected", "Please select a collection and try again",
                          TMsgDlgType::mtInformation, TMsgDlgButtons::mbOK);
    return std::nullopt;
  }
  const std::optional<std::string> chosen = host_.ChooseFile();
  if (!chosen) return std::nullopt;
  TWaitCursor wait;
  std::error_code ec;
  const fs::path file = *chosen;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  const std::string name = file.filename().string();
  // The strip may still be filling: the selected collection's records count too.
  bool duplicate = host_.IsInSelectedCollection && host_.IsInSelectedCollection(name);
  if (host_.StripFileNames)
    for (const auto& shown : host_.StripFileNames()) duplicate = duplicate || ExtractFileName(shown) == name;
  {
    {
      if (duplicate) {
        if (host_.Dialogs)
          host_.Dialogs->Show(host_.DialogParent, "Warning",
                              QString::fromStdString("The file " + name +
                                                     " is already in the collection.  Duplicate files are not "
                                                     "permitted in the same collection."),
                              TMsgDlgType::mtWarning, TMsgDlgButtons::mbOK);
        return std::nullopt;
      }
    }
  }
  // Read before anything is copied or filed: a file that no reader can read (a truncated camera
  // file, say) is refused as a dropped one is, not filed to show blank or white.
  TImageIO& io = *host_.MainIO;
  bool shown = false;
  try {
    io.Params().SetEnableAdjustOrientation(true);
    shown = io.LoadFromFileJpeg(file) && !io.Aborting;
    if (!shown) shown = io.LoadFromFile(file, -1) && !io.Aborting;
  } catch (...) {
    shown = false;
  }
  if (!shown || host_.MainView->IEBitmap().IsEmpty()) {
    // The user chose this file in a dialog: a cursor flash would go unseen, so it is said.
    std::string why = " is not an image the viewer can read, or it is damaged.";
    const TIEFailureReason& failure = io.LastFailure;
    if (failure.Kind == TIEFailure::NoPermission || failure.Kind == TIEFailure::System) {
      // The system refused the file itself: its words ("Permission denied", "No such file ...").
      std::string said = failure.Kind == TIEFailure::System && !failure.Detail.empty() ? failure.Detail : failure.Text();
      said[0] = char(std::toupper(static_cast<unsigned char>(said[0])));
      why = " cannot be opened: " + said + ".";
    }
    Refuse("The file " + name + why);
    return std::nullopt;
  }
  const auto copy = CopyIntoFolder(file, Folder());
  if (!copy) {
    // A file that vanished since the dialog ends the command silently; a folder that cannot take
    // the copy is said.
    if (fs::exists(file, ec)) Refuse("The file " + name + " cannot be copied into " + Folder().string() + ".");
    return std::nullopt;
  }
  // The image in view is the collected copy: notes saved later go into it, never into the
  // user's original.
  io.Params().FileName = copy->string();
  if (host_.AddToCollection && host_.AddToCollection(copy->string()) && host_.UpdateThumbnailsFromTheThread)
    host_.UpdateThumbnailsFromTheThread();
  if (host_.Fit) host_.Fit();
  if (host_.SetZoomStep) host_.SetZoomStep(1);
  if (host_.GetEXIFData) host_.GetEXIFData(copy->string());
  const bool lime = host_.SelectedThumbnailHasLevelCode && host_.SelectedThumbnailHasLevelCode();
  if (host_.DrawLevelIconState) host_.DrawLevelIconState(lime, false, false);
  if (host_.SetNoDropCursor) host_.SetNoDropCursor();
  return copy;
}

std::optional<std::string> ChooseImageFile(QWidget* parent) {
  QStringList filters;
  QStringList all;
  if (auto* list = FileFormats()) {
    for (auto& row : *list) {
      if (row->Extensions.empty() || !row->ReadFunction) continue;
      QStringList masks;
      for (const auto& ext : QString::fromStdString(row->Extensions).split(';', Qt::SkipEmptyParts)) {
        masks << "*." + ext.toLower();
        masks << "*." + ext.toUpper();
      }
      all << masks;
      filters << QString::fromStdString(row->FullName) + " (" + masks.join(' ') + ")";
    }
  }
  filters.prepend("All images (" + all.join(' ') + ")");
  filters << "All files (*)";
  QFileDialog dialog(parent);
  dialog.setWindowTitle(QStringLiteral("Open"));
  // Where the user's pictures live, not wherever the program was started from.
  QString start = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  if (start.isEmpty() || !QDir(start).exists()) start = QDir::homePath();
  dialog.setDirectory(start);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setNameFilters(filters);
  // Opens on "All images": the list of formats here differs from the one the index was made for.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().first().toStdString();
}
