#pragma once
// Images that are not the service's products: a plain web image (downloaded, touched up, saved
// as JPEG), a dropped or pasted local file and a file chosen with "Open" (copied). All of them
// land in the "nonbrimovadomain" image folder and in the selected collection.
//
// Decisions:
// - A web image is made 24-bit before it is touched up, so that black-and-white and palette
//   images are smoothed and saved like any other.
// - A local file that cannot be loaded, dropped or chosen with "Open", is refused rather than
//   copied and filed; the view keeps the image it showed.
// - A copy never replaces another file of the same name in the folder: when the names clash
//   and the contents differ, the copy gets a free name "name (2).ext", "name (3).ext", ...
// - A file chosen with "Open" that the JPEG reader cannot read is shown through the reader of
//   its extension. One that no reader can read is refused with a message (a drop, which the
//   user sees land, keeps the failure cursor).
// - "Open" asks for a collection before it shows its dialog, which starts in the user's
//   pictures folder (the home folder when there is none).
#include <filesystem>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/http.h"
#include "app/platform/taskdialog.h"

class TImageIO;
class TImageView;
class QWidget;

struct TLocalImagesHost {
  TImageView* MainView = nullptr;
  TImageIO* MainIO = nullptr;  // attached to MainView
  TTaskDialogs* Dialogs = nullptr;
  QWidget* DialogParent = nullptr;
  std::function<void()> Fit;
  std::function<void(int)> SetZoomStep;
  std::function<void()> FlashFailureCursor;  // the no-drop cursor for a moment
  std::function<void()> BlankView;
  std::function<bool(const std::string& file)> AddToCollection;
  std::function<bool(const std::string& name)> IsInSelectedCollection;
  std::function<void()> UpdateThumbnailsFromTheThread;
  std::function<void(const std::string& file)> GetEXIFData;
  std::function<void(bool product, int count, int levels, bool error, bool grey)> DrawLevelIcon;
  std::function<void(bool lime, bool red, bool grey)> DrawLevelIconState;
  std::function<void(const std::string& link)> SetShareLinkString;
  std::function<std::string()> SelectedCollection;  // empty when none
  std::function<std::vector<std::string>()> StripFileNames;
  std::function<bool()> SelectedThumbnailHasLevelCode;
  std::function<void()> SetNoDropCursor;  // the view's own cursor, until the info texts are cleared
  // The open dialog; nothing when cancelled. Defaults to ChooseImageFile.
  std::function<std::optional<std::string>()> ChooseFile;
  // While a web image downloads: the window's events (it stays responsive), the user's cancel
  // and the progress text for the message window (empty: done).
  std::function<void()> Pump;
  const std::atomic<bool>* Cancel = nullptr;
  std::function<void(const std::string& text)> Progress;
};

struct TLocalImagesSettings {
  std::filesystem::path ImagesFolder;  // AUserImagesFolder
  THttpOptions Http;                   // bounds of a web image's download
  bool DuplicateFile = false;          // ADuplicateFile of the drop
};

class TLocalImages {
public:
  static constexpr const char* FolderName = "nonbrimovadomain";
  static constexpr const char* UserAgent = "Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.0; SLCC1";

  TLocalImages(TLocalImagesHost host, TLocalImagesSettings settings);
  TLocalImagesSettings& Settings() { return settings_; }

  // Each returns the file it filed (or that it would have filed, for a duplicate), or nothing
  // when it was refused.
  std::optional<std::filesystem::path> FetchWebImage(const std::string& protocol, const std::string& link,
                                                     const std::string& hostPart, const std::string& imageName);
  std::optional<std::filesystem::path> OpenLocalImage(const std::string& path);
  std::optional<std::filesystem::path> Open1Click();

  // The name a web image is saved under: the name itself when its extension is ".jpg" (any
  // case), else "Image_" + the local time as MM_DD_YYYY_HH_MM_SS_ampm.
  static std::string WebImageName(const std::string& imageName, const std::tm& localTime);
  // Copies a file into the folder without replacing another one (see above); the copy's path.
  static std::optional<std::filesystem::path> CopyIntoFolder(const std::filesystem::path& file,
                                                             const std::filesystem::path& folder);

private:
  void Flash();
  // A short message for a file chosen with "Open" that is refused (the failure cursor without
  // a dialog interface).
  void Refuse(const std::string& text);
  void File(const std::string& file);
  std::filesystem::path Folder() const { return settings_.ImagesFolder / FolderName; }

  TLocalImagesHost host_;
  TLocalImagesSettings settings_;
};

// The open dialog with every readable format's filter; the chosen file or nothing.
std::optional<std::string> ChooseImageFile(QWidget* parent);
