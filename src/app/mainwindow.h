#pragma once
// The viewer's main window: the image view, the right panel with the level icon, the collection
// list and the thumbnail strip, the bottom panel with the image's title and notes; its window
// modes (drop window and full screen), edge panels, wheel zoom, drops and pastes, sharing; its
// start-up, delayed start and shut-down.
#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QToolButton>
#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/collections.h"
#include "app/folders.h"
#include "app/imageviewwidget.h"
#include "app/links.h"
#include "app/platform/clipboardwatcher.h"
#include "app/platform/hotkeys.h"
#include "app/platform/windowplacement.h"
#include "app/serviceconfig.h"
#include "app/thumbnails.h"
#include "app/thumbnailview.h"
#include "platform/view.h"

class TViewerApp;
class TThumbnailDrops;
class QMimeData;

// What a drag inside the viewer carries: thumbnails ("strip" or "grid") or a collection's name.
inline constexpr char kThumbnailsMime[] = "application/x-brimova-thumbnails";
inline constexpr char kCollectionMime[] = "application/x-brimova-collection";
struct TUserMessage;

// One of the ten download slots: slot 0 the base image, 1..8 the residual layers "1h".."4v",
// 9 the thumbnail. A download thread writes only its own slot; the main thread reads it after
// `done` is set (release/acquire).
struct TDownloadSlot {
  std::unique_ptr<TImageView> View = std::make_unique<TImageView>();  // hidden
  std::vector<uint8_t> Stream;
  std::atomic<uint8_t> Done{0};
  std::atomic<uint8_t> Failed{0};
};
constexpr int kDownloadSlots = 10;

// Wheel zoom steps: at most eight in from a fitted image (1 = fitted).
constexpr int kZoomStepMin = 1, kZoomStepMax = 9;
constexpr double kZoomInFactor = 1.333333333, kZoomOutFactor = 0.75;
// Edge zones of the image view that open the panels.
constexpr int kRightEdgeZone = 15, kBottomEdgeZone = 10;

// Moves a top-level window so that its frame's top-left is near frameTopLeft with the whole frame
// on the window's screen (its available area).
void PlaceOnScreen(QWidget* w, QPoint frameTopLeft);

class TForm1 : public QMainWindow {
  Q_OBJECT
public:
  explicit TForm1(TViewerApp& app, QWidget* parent = nullptr);
  ~TForm1() override;
  // Links the window to the thumbnail window once that exists (the thumbnails of both views).
  void ConnectCompanions();

  // ---- state
  uint16_t HotKeyIndex1 = 0, HotKeyIndex2 = 0;
  bool ATouched = false;
  bool ADropWindow = false;
  QString AIniFileName;
  QString AFilename;
  QString AUserImagesFolder, ANonBrimovaDomainFolder, ALocalAppDataFolder;
  QString ACollectionsFileName;
  TPJCBViewer* PJCBViewer = nullptr;  // Qt child
  QString AShareLinkString;
  bool AClipboardCanChange = true;
  int AUserMaxLevelSetting = 5;
  bool AImageEnhancement = true;
  int AOriginalCollectionIndex = -1;
  bool ADuplicateFile = false;
  // The older copies a drop's new image replaces once it has been saved (ReplaceDuplicates).
  TDuplicateImage APendingDuplicate;
  // Set while the view's mouse-move handler is attached (the edge panels follow the pointer).
  bool AEdgePanels = false;
  int ZoomStep = kZoomStepMin;
  // Link texts kept between a drop or paste and its road.
  std::string CurrentLink, GatekeeperURL, WebFolderLinkText;
  TServiceSettings Service;
  // A fetch is running (one at a time: drops, pastes and "Open" wait for its end); set to cancel it.
  bool Fetching = false;
  std::atomic<bool> FetchCancel{false};
  // Esc or the window's close during a fetch.
  void CancelFetch();
  // The message window tells how far a fetch got; empty text hides it.
  void ShowFetchProgress(const std::string& text);
  // A fetch, drop or "Open" that ends without a new image puts back the image it replaced in the
  // view (with its file, zoom and texts); levelIcon: the level icon too (a cancel), else the icon
  // keeps what the road drew (an error shows).
  void KeepViewBeforeFetch();
  void RestoreViewBeforeFetch(bool levelIcon);
  void ForgetViewBeforeFetch();

  // ---- components (Qt children)
  TImageViewWidget* ImageView1 = nullptr;
  QWidget* RightPanel = nullptr;
  QWidget* BottomPanel = nullptr;
  QLabel* Image1 = nullptr;  // level icon
  QLabel* Image2 = nullptr;  // full-screen toggle, shows the level icon too
  QToolButton* Minimize1 = nullptr;
  QToolButton* Shrink1 = nullptr;
  QToolButton* Close1 = nullptr;
  QPushButton* NewCollection1 = nullptr;
  QGroupBox* CollectionsGroup = nullptr;
  QListWidget* Collections1 = nullptr;  // the collection list
  QGroupBox* ImagesGroup = nullptr;
  TThumbnailView* Collection1 = nullptr;  // the thumbnail strip
  QPushButton* RemoveAll1 = nullptr;
  QLabel* Trash1 = nullptr;
  QLabel* Title1 = nullptr;
  QLabel* Version1 = nullptr;
  QLabel* InfoCreator1 = nullptr;  // the image's title
  QLabel* InfoNotes1 = nullptr;    // the user's notes
  QLabel* MyNotesLabel1 = nullptr;  // "My Notes:"
  QPushButton* EXIFDetails1 = nullptr;
  QAction* PasteImage1 = nullptr;
  QAction* Open1 = nullptr;
  QAction* Copy1 = nullptr;
  QAction* Share1 = nullptr;
  QAction* Options1 = nullptr;
  THotKeyManager* HotKeyManager1 = nullptr;

  // The strip's model (file names, thumbnails, selection).
  TImageMView Collection1View;
  std::array<TDownloadSlot, kDownloadSlots> Slots;

  TCollectionsStore& Store() { return *store_; }
  TThumbnails& Thumbs() { return *thumbs_; }
  TThumbnailDrops* Drops() { return drops_.get(); }
  // The thumbnails of `view` (the strip or the grid) are dragged: to a collection, the trash or
  // the image view.
  void StartThumbnailDrag(TImageMView& view);
  // A thumbnail drag ended: the collection list's selection goes back to where it was.
  void ThumbnailDragEnded(int originalIndex);
  // A collection's name is dragged from the list (to the trash).
  void StartCollectionDrag();
  // The collection list's selection changed (a click or a key): the new collection is loaded.
  void CollectionSelected(int row);
  bool ThumbsConnected() const { return thumbs_ != nullptr; }

  // ---- start-up and state
  void SaveSelectionState(const QString& iniFileName);
  // Runs once, the first time the window is shown.
  void WMDelayedStart();
  bool DelayedStartDone() const { return delayedStartDone_; }
  // The selected collection's name, or empty.
  QString SelectedCollection() const;
  // The strip's selected thumbnail carries a level code.
  bool HasLevelCode(int thumbnailIndex);
  // Saves the collections store at once (atomically), so that a crash loses nothing.
  bool SaveStore();
  TPJWdwState& Placement() { return placement_; }

  void DrawLevelIcon(bool product, int count, int levels, bool error, bool grey);
  void DrawLevelIconState(bool lime, bool red, bool grey);
  void SetRightPanelVisible(bool visible);
  // Touch panning of the strip.
  void SetStripPanGesture(bool on);
  bool StripPanGesture() const { return stripPan_; }

  // ---- window modes and view interaction
  void FormResize();
  void Shrink1Click();
  // The maximise command reached the window: from the drop window, full screen.
  void EnterFullScreen();
  void Minimize1Click();
  void Close1Click();
  void Copy1Click();
  void Options1Click();
  void ImageView1MouseDown(Qt::MouseButtons buttons, Qt::KeyboardModifiers mods, bool touch);
  void ImageView1MouseMove(QPoint pos, Qt::MouseButtons buttons, Qt::KeyboardModifiers mods);
  void ImageView1MouseUp();
  bool ImageView1MouseWheel(QPoint pos, int delta);
  void ImageView1DragOver();
  void ImageView1DragDrop(const QMimeData& data, QObject* source);
  void SetMouseMoveAttached(bool attached);

  // ---- links
  void DMTextTarget1Drop(const std::string& text);
  void PasteClipboardImage1Click();
  void ClipboardChanged();
  // Writes text to the clipboard (the watcher then knows its notice as ours).
  void SetClipboardText(const QString& text);
  // After a road saved the new image of a confirmed duplicate drop: the older copies go.
  void ReplaceDuplicates(const std::filesystem::path& newFile);
  // Files a saved image in the selected collection: its thumbnail is made, its details shown, the
  // level icon set plain and the share link forgotten. False when it could not be filed.
  bool FileImage(const QString& file);

  // ---- the roads of a drop or paste (fetches and local files). Until they are built each
  // refuses with the no-drop cursor. A set hook takes the call instead.
  struct TRoads {
    std::function<void(const std::string& link)> FetchFromCloud, FetchFromWebFolder, OpenLocalImage;
    std::function<void(const std::string& protocol, const std::string& link, const std::string& host,
                       const std::string& image)>
        FetchWebImage;
  } Roads;
  void FetchFromCloud(const std::string& link);
  void FetchFromWebFolder(const std::string& link);
  void FetchWebImage(const std::string& protocol, const std::string& link, const std::string& host,
                     const std::string& image);
  void OpenLocalImage(const std::string& path);

  // ---- details, notes and sharing
  void GetEXIFData(const QString& file);
  void ClearInfoTexts();
  void ClearView();
  void EXIFDetails1Click();
  void Share1Click();
  // The file of the image in view (empty when it has none).
  std::string ViewFileName();
  // The collection window was hidden: the strip is refilled.
  void CollectionFormHidden();

protected:
  bool eventFilter(QObject* watched, QEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void moveEvent(QMoveEvent* e) override;
  void changeEvent(QEvent* e) override;

private:
  void FormCreate();
  void LayoutRightPanel();
  void LayoutPanels();
  // The collection list, the strip, "Remove All" and the trash share the panel's height.
  void LayoutPanelGroups();
  void CreateFolders();
  void FillCollectionsList();
  void ThumbnailShown(const std::string& file, TIOParamsVals& params);
  void TakeRoute(const TLinkRoute& r);
  // An image of the link's name lies in a collection already: the user is asked whether to replace
  // it. False when declined.
  bool AskReplaceDuplicate(const TLinkRoute& r);
  void ShowMessage(const TUserMessage& m);
  // The drop window's rectangle (frame position, client size) follows its moves and sizes, so
  // that full screen and the placement keep it exactly.
  void KeepDropGeometry();
  // Sets a window flag only when it changes (a change hides the window and makes it anew).
  void SetFlag(Qt::WindowType flag, bool on);
  // The collection list highlights the selected collection (none when none is selected).
  void SyncListHighlight();
  // The details window stays above the main window in every mode.
  void KeepDetailsAbove();

  TViewerApp& app_;
  TPJWdwState placement_;
  std::unique_ptr<TCollectionsStore> store_;
  std::unique_ptr<TThumbnails> thumbs_;
  std::unique_ptr<TThumbnailDrops> drops_;
  TImageMView* DraggedView(const QMimeData& data);
  QPoint listPressPos_;
  bool listPressed_ = false;
  bool closeAfterFetch_ = false;
  TClipboardEcho echo_;
  bool delayedStartPosted_ = false;
  bool delayedStartDone_ = false;
  bool stripPan_ = true;
  bool fillingList_ = false;
  QSize lastResize_;
  QRect dropGeometry_;  // the drop window's rectangle before full screen
  QImage levelIcon_;
  struct TViewBefore;
  std::unique_ptr<TViewBefore> viewBefore_;
};
