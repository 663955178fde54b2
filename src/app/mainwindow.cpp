#include "app/mainwindow.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMouseEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QScreen>
#include <QScroller>
#include <QShortcut>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <QWindowStateChangeEvent>
#include <stdexcept>

#include "app/collections_dialogs.h"
#include "app/companionforms.h"
#include "app/levelicon.h"
#include "app/levels.h"
#include "app/platform/inifile.h"
#include "app/platform/taskdialog.h"
#include "app/routines.h"
#include "app/sharing.h"
#include "app/thumbdrops.h"
#include "app/startup.h"
#include "imageio/imageio.h"
#include "imageio/loadatsize.h"
#include "imageio/params.h"

namespace fs = std::filesystem;

namespace {
constexpr int kRightPanelWidth = 244;
constexpr int kBottomPanelHeight = 56;
constexpr int kTitleWidth = 335;

fs::path Utf8Path(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

// The hourglass for the length of a scope.
struct THourglass {
  THourglass() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~THourglass() { QApplication::restoreOverrideCursor(); }
  THourglass(const THourglass&) = delete;
  THourglass& operator=(const THourglass&) = delete;
};

// The trash can beside "Remove All": a bin with a lid and ribs, and its name.
QPixmap TrashPicture(QSize size) {
  QPixmap pm(size.isEmpty() ? QSize(100, 42) : size);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const int h = pm.height(), binH = std::max(12, h - 8), binW = binH * 3 / 4;
  const int x = 6, y = (h - binH) / 2;
  p.setPen(QPen(QColor(70, 70, 70), 1.5));
  p.setBrush(QColor(180, 185, 190));
  p.drawRect(QRectF(x + 2, y + binH * 0.22, binW - 4, binH * 0.78 - 1));
  p.drawRect(QRectF(x, y + binH * 0.1, binW, binH * 0.12));
  p.drawRect(QRectF(x + binW * 0.35, y, binW * 0.3, binH * 0.1));
  for (int i = 1; i <= 3; ++i) {
    const double rx = x + 2 + (binW - 4) * i / 4.0;
    p.drawLine(QPointF(rx, y + binH * 0.32), QPointF(rx, y + binH * 0.9));
  }
  p.setPen(QApplication::palette().color(QPalette::WindowText));
  p.drawText(QRect(x + binW + 6, 0, pm.width() - binW - 12, h), Qt::AlignVCenter | Qt::AlignLeft,
             QStringLiteral("Trash"));
  return pm;
}

TMsgDlgType DlgType(TMsgIcon icon) {
  switch (icon) {
    case TMsgIcon::Warning: return TMsgDlgType::mtWarning;
    case TMsgIcon::Error: return TMsgDlgType::mtError;
    case TMsgIcon::Confirmation: return TMsgDlgType::mtConfirmation;
    case TMsgIcon::Information: break;
  }
  return TMsgDlgType::mtInformation;
}
}  // namespace

struct TForm1::TViewBefore {
  TIEBitmap Bitmap;
  TIOParamsVals Params;
  bool Fit = true;
  double Zoom = 100.0;
  int ZoomStep = kZoomStepMin;
  QString Filename, Title, Notes;
  QImage LevelIcon;
};

TForm1::TForm1(TViewerApp& app, QWidget* parent) : QMainWindow(parent), app_(app), placement_(this, "Window") {
  FormCreate();
}

void TForm1::FormCreate() {
  auto* central = new QWidget(this);  // Qt parent ownership from here on
  setCentralWidget(central);
  ImageView1 = new TImageViewWidget(central);
  RightPanel = new QWidget(central);
  RightPanel->setAutoFillBackground(true);
  BottomPanel = new QWidget(central);
  BottomPanel->setAutoFillBackground(true);
  InfoCreator1 = new QLabel(BottomPanel);
  InfoNotes1 = new QLabel(BottomPanel);
  MyNotesLabel1 = new QLabel(QStringLiteral("My Notes:"), BottomPanel);
  EXIFDetails1 = new QPushButton(QStringLiteral("Details/Edit"), BottomPanel);
  BottomPanel->hide();
  Image1 = new QLabel(RightPanel);
  Image2 = new QLabel(central);
  Minimize1 = new QToolButton(RightPanel);
  Minimize1->setText(QStringLiteral("_"));
  Minimize1->setToolTip(QStringLiteral("Minimize to the taskbar"));
  Shrink1 = new QToolButton(RightPanel);
  Shrink1->setText(QStringLiteral("\u25A1"));
  Shrink1->setToolTip(QStringLiteral("Shrink to Drop Window"));
  Close1 = new QToolButton(RightPanel);
  Close1->setText(QStringLiteral("X"));
  Close1->setToolTip(QStringLiteral("Exit to windows"));
  connect(Minimize1, &QToolButton::clicked, this, [this] { Minimize1Click(); });
  connect(Shrink1, &QToolButton::clicked, this, [this] { Shrink1Click(); });
  connect(Close1, &QToolButton::clicked, this, [this] { Close1Click(); });
  NewCollection1 = new QPushButton(QStringLiteral("New Collection"), RightPanel);
  CollectionsGroup = new QGroupBox(QStringLiteral("Collections"), RightPanel);
  Collections1 = new QListWidget(CollectionsGroup);
  ImagesGroup = new QGroupBox(QStringLiteral("Images"), RightPanel);
  Collection1 = new TThumbnailView(Collection1View, true, ImagesGroup);
  QScroller::grabGesture(Collection1->viewport(), QScroller::TouchGesture);
  RemoveAll1 = new QPushButton(QStringLiteral("Remove All"), ImagesGroup);
  Trash1 = new QLabel(ImagesGroup);
  Trash1->setAlignment(Qt::AlignCenter);
  Trash1->setToolTip(QStringLiteral("Drop images here to remove them, or a collection to delete it"));
  Trash1->setAcceptDrops(true);
  Title1 = new QLabel(QStringLiteral("Brimova Viewer"), RightPanel);
  Version1 = new QLabel(RightPanel);

  PasteImage1 = new QAction(QStringLiteral("Paste Image"), this);
  Open1 = new QAction(QStringLiteral("Open"), this);
  Copy1 = new QAction(QStringLiteral("Copy"), this);
  Share1 = new QAction(QStringLiteral("Share"), this);
  Options1 = new QAction(QStringLiteral("Options"), this);
  Options1->setCheckable(true);
  auto* menu = new QMenu(ImageView1);
  for (QAction* a : {PasteImage1, Open1, Copy1, Share1, Options1}) menu->addAction(a);
  connect(PasteImage1, &QAction::triggered, this, [this] { PasteClipboardImage1Click(); });
  connect(Copy1, &QAction::triggered, this, [this] { Copy1Click(); });
  connect(Share1, &QAction::triggered, this, [this] { Share1Click(); });
  // A checkable item: each click has toggled the check mark before the handler runs.
  connect(Options1, &QAction::triggered, this, [this] { Options1Click(); });
  connect(EXIFDetails1, &QPushButton::clicked, this, [this] { EXIFDetails1Click(); });
  ImageView1->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(ImageView1, &QWidget::customContextMenuRequested, this,
          [this, menu](const QPoint& p) { menu->popup(ImageView1->mapToGlobal(p)); });
  levelIcon_ = NewLevelIconImage();

  // The service's settings: the build's, with the storage account the environment gives; the
  // settings file's name.
  Service = TServiceSettings::FromEnvironment();
  ADropWindow = false;
  const TViewerFolders folders = ViewerFolders();  // throws when there is no data folder
  AIniFileName = folders.AIniFileName;
  RightPanel->hide();
  // The window's placement, restored from the settings file.
  resize(960, 640);
  placement_.IniFileName = AIniFileName.toStdString();
  // Full screen is kept as such, with the drop window's rectangle as the normal one.
  placement_.FullScreen = [this] { return delayedStartDone_ && !ADropWindow; };
  placement_.NormalRect = [this] { return delayedStartDone_ && !ADropWindow ? dropGeometry_ : QRect(); };
  const TPJWdwState::TWindowState restored = placement_.Restore();
  dropGeometry_ = QRect(pos(), size());
  // The mode's flags are set before the window is first shown: changing them later unmaps and
  // maps the window anew, which a window manager may take as a window to withdraw (a full-screen
  // start then showed nothing at all).
  if (restored == TPJWdwState::wsMaximized) setWindowFlag(Qt::FramelessWindowHint, true);
  else setWindowFlag(Qt::WindowStaysOnTopHint, true);
  if (restored == TPJWdwState::wsMinimized) setWindowState(windowState() & ~Qt::WindowMinimized);
  // The smallest window size.
  setMinimumSize(320, 210);
  // Hot keys: Page Up and Page Down, taken while a viewer window is active.
  HotKeyManager1 = new THotKeyManager(this);
  HotKeyIndex1 = uint16_t(std::max(0, HotKeyManager1->AddHotKey(VK_PRIOR)));
  HotKeyIndex2 = uint16_t(std::max(0, HotKeyManager1->AddHotKey(VK_NEXT)));
  HotKeyManager1->OnHotKey = [this](int index) {
    if (thumbs_) thumbs_->HotKeyManager1HotKeyPressed(index == HotKeyIndex2);
  };
  // The right panel's layout.
  LayoutRightPanel();
  // The icon is drawn from the start (grey: no image yet), not left an empty square.
  DrawLevelIconState(false, false, true);
  // The data folders.
  CreateFolders();
  // The version in the panel and the window title.
  const QString version = GetFileVersionText(QStringLiteral("BrimovaViewer"));
  Version1->setText(QStringLiteral("Version Beta - ") + version);
  setWindowTitle(QStringLiteral("BrimovaViewer- ") + version);
  // The image view: gestures, no selection, no mouse interaction until the delayed start.
  ImageView1->GesturesEnabled = true;
  ImageView1->SelectionVisible = false;
  ImageView1->MouseInteraction = TImageViewWidget::miNone;
  ImageView1->OnMouseDown = [this](Qt::MouseButtons b, Qt::KeyboardModifiers m, bool touch) {
    ImageView1MouseDown(b, m, touch);
  };
  ImageView1->OnMouseUp = [this] { ImageView1MouseUp(); };
  ImageView1->OnMouseWheel = [this](QPoint p, int d) { return ImageView1MouseWheel(p, d); };
  ImageView1->OnDragOver = [this] { ImageView1DragOver(); };
  ImageView1->OnDrop = [this](const QMimeData& data, QObject* source) { ImageView1DragDrop(data, source); };
  SetMouseMoveAttached(true);
  // The clipboard is the user's: it is left as it is, and "Paste Image" follows its content.
  ADuplicateFile = false;
  AClipboardCanChange = true;
  AShareLinkString.clear();
  PasteImage1->setEnabled(false);
  ClipboardChanged();
  // The download slots (Slots) need no step here: they are members, made with the window.
  // The picture classes: any picture load of the program reads these formats from now on.
  RegisterPictureFormats();
  // Links, text and files are accepted on the image view.
  ImageView1->setAcceptDrops(true);
  // The clipboard watcher.
  PJCBViewer = new TPJCBViewer([this] { ClipboardChanged(); }, false, this);
  // The right panel's width.
  RightPanel->resize(kRightPanelWidth, RightPanel->height());
  ACollectionsFileName = folders.ACollectionsFileName;

  // The collections store over the strip.
  store_ = std::make_unique<TCollectionsStore>(Collection1View);
  store_->ALocalAppDataFolder = Utf8Path(ALocalAppDataFolder.toStdString());
  store_->AUserImagesFolder = Utf8Path(AUserImagesFolder.toStdString());
  store_->Dialogs = MakeStoreDialogs(app_.Dialogs(), this);
  store_->OnCollectionsChanged = [this] { FillCollectionsList(); };
  store_->OnClearView = [this] { ClearView(); };
  store_->OnDrawLevelIconGrey = [this] { DrawLevelIconState(false, false, true); };
  store_->OnFocusStrip = [this] {
    if (Collection1->isVisible()) Collection1->setFocus();
  };
  // The highlighted name is the selected collection: a click beside the names (or a control
  // click on the highlighted one) leaves none highlighted and so none selected, and no action may
  // then work on the collection that was.
  connect(Collections1, &QListWidget::itemSelectionChanged, this, [this] {
    if (fillingList_ || !store_) return;
    const QList<QListWidgetItem*> sel = Collections1->selectedItems();
    const int row = sel.isEmpty() ? -1 : Collections1->row(sel.first());
    if (row < 0) store_->SetItemIndex(-1);
    else if (row != store_->ItemIndex()) CollectionSelected(row);
  });
  // Drags onto the list and the trash, and a collection's name dragged from the list.
  Collections1->setSelectionMode(QAbstractItemView::SingleSelection);
  Collections1->setDragEnabled(false);
  Collections1->setAcceptDrops(true);
  Collections1->viewport()->setAcceptDrops(true);
  Collections1->viewport()->installEventFilter(this);
  Trash1->installEventFilter(this);
  // Esc cancels a running fetch, whichever viewer window has the focus.
  auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  esc->setContext(Qt::ApplicationShortcut);
  connect(esc, &QShortcut::activated, this, [this] { CancelFetch(); });
  connect(NewCollection1, &QPushButton::clicked, this, [this] { store_->NewCollection1Click(); });
  connect(RemoveAll1, &QPushButton::clicked, this, [this] { store_->RemoveAll1Click(); });
}

void TForm1::ConnectCompanions() {
  TCollectionForm* grid = app_.CollectionForm();
  if (!grid || thumbs_) return;
  thumbs_ = std::make_unique<TThumbnails>(*store_, Collection1View, grid->ImageMView1);
  thumbs_->GridVisible = [grid] { return grid->isVisible(); };
  thumbs_->MainView = &ImageView1->View();
  thumbs_->OnHideMessageWindow = [this] {
    if (TMessageForm* m = app_.MessageForm()) m->hide();
  };
  thumbs_->OnWorkerError = [this](const std::string& error) {
    app_.Dialogs().Show(this, QStringLiteral("Error"), QString::fromStdString(error), TMsgDlgType::mtError,
                        TMsgDlgButtons::mbOK);
  };
  thumbs_->OnThumbnailShown = [this](const std::string& file, TIOParamsVals& params) { ThumbnailShown(file, params); };
  thumbs_->OnSetAFilename = [this](const std::string& file) { AFilename = QString::fromStdString(file); };
  thumbs_->OnBlankView = [this] { ClearView(); };
  thumbs_->OnHoverNone = [this] { DrawLevelIcon(false, 5, 5, false, true); };
  thumbs_->OnBeginDrag = [this](TImageMView& view) { StartThumbnailDrag(view); };
  TThumbDropsHost h;
  h.Store = store_.get();
  h.Dialogs = &app_.Dialogs();
  h.DialogParent = this;
  h.Grid = [grid]() -> TImageMView* { return grid->isVisible() ? &grid->ImageMView1 : nullptr; };
  h.Strip = &Collection1View;
  h.MainViewFile = [this] { return ViewFileName(); };
  h.BlankView = [this] { ClearView(); };
  h.ClearInfoTexts = [this] { ClearInfoTexts(); };
  h.ClearView = [this, grid] {
    // The previous collection's thumbnails, image and texts all go.
    thumbs_->ViewInUse().Clear();
    Collection1->viewport()->update();
    grid->Grid1->viewport()->update();
    ClearView();
  };
  h.UpdateThumbnailsFromTheThread = [this] { thumbs_->UpdateThumbnailsFromTheThread(); };
  h.StopThumbnailWorker = [this] { thumbs_->StopThumbnailThread(); };
  h.ShowMessageWindow = [this](bool shown) {
    if (TMessageForm* m = app_.MessageForm()) {
      if (shown) m->ShowNow();
      else m->hide();
    }
  };
  h.RepaintViews = [this, grid] {
    Collection1->viewport()->update();
    grid->Grid1->viewport()->update();
  };
  h.EndListDrag = [this] { listPressed_ = false; };
  drops_ = std::make_unique<TThumbnailDrops>(std::move(h));
  thumbs_->AttachView(*Collection1);
  thumbs_->AttachView(*grid->Grid1);
  const QSize s = TOptions::ThumbnailSizeOf(app_.Options() ? app_.Options()->ThumbnailSizeIndex() : 0);
  thumbs_->GridThumbWidth = grid->ThumbWidth = s.width();
  thumbs_->GridThumbHeight = grid->ThumbHeight = s.height();
  grid->Grid1->SetThumbSize(s.width(), s.height());
}

TForm1::~TForm1() {
  SaveSelectionState(AIniFileName);
  placement_.Save();
  UnregisterPictureFormats();
  if (thumbs_) thumbs_->StopThumbnailThread();
  if (store_) store_->Save();
  if (TCollectionForm* grid = app_.CollectionForm()) grid->DetachCallbacks();
  drops_.reset();
  thumbs_.reset();
  QScroller::ungrabGesture(Collection1->viewport());
  // The strip widget (a Qt child) would outlive the model it draws.
  delete Collection1;
  Collection1 = nullptr;
  // The watcher (a Qt child) outlives this body: it must not call into a half-destroyed window.
  if (PJCBViewer) PJCBViewer->OnClipboardChanged = nullptr;
  if (HotKeyManager1) HotKeyManager1->OnHotKey = nullptr;
  for (auto& s : Slots) {
    s.Done.store(0, std::memory_order_release);
    s.Failed.store(0, std::memory_order_release);
    s.Stream.clear();
  }
}

void TForm1::LayoutRightPanel() {
  const int ppi = logicalDpiY();
  Title1->setGeometry(22, 8, 130, 20);
  Version1->setGeometry(23, 28, 130, 16);
  Minimize1->setGeometry(152, 8, 24, 24);
  Shrink1->setGeometry(177, 8, 24, 24);
  Close1->setGeometry(202, 8, 24, 24);
  Image1->setGeometry(194, 48, 41, 41);
  NewCollection1->setGeometry(10, 96, 201, 28);
  CollectionsGroup->setGeometry(12, 130, 221, 160);
  Collections1->setGeometry(10, 22, 201, 128);
  ImagesGroup->setGeometry(12, 296, 221, 290);
  Collection1->setGeometry(10, 22, 201, 220);
  RemoveAll1->setGeometry(22, 250, 100, 30);
  Trash1->setGeometry(123, 250, 100, 30);
  QFont f = NewCollection1->font();
  f.setPointSize(9);
  NewCollection1->setFont(f);
  RemoveAll1->setFont(f);
  if (ppi > 96) {
    Title1->move(Title1->x(), Title1->y() - 6);
    Version1->move(Version1->x(), Version1->y() - 6);
    QFont vf = Version1->font();
    vf.setPointSize(8);
    Version1->setFont(vf);
    Trash1->move(Trash1->x(), Trash1->y() + 4);
    for (QWidget* w : {static_cast<QWidget*>(NewCollection1), static_cast<QWidget*>(RemoveAll1),
                       static_cast<QWidget*>(Trash1)})
      w->resize(w->width(), w->height() * 96 / ppi);
  }
  Image2->setGeometry(width() - 64, height() - 56, 41, 41);
}

void TForm1::LayoutPanels() {
  if (!centralWidget()) return;
  const QSize s = centralWidget()->size();
  ImageView1->setGeometry(0, 0, s.width(), s.height());
  // The right panel hugs the window's right edge, full height less the dialog frame above and below.
  RightPanel->setGeometry(s.width() - kRightPanelWidth, 0, kRightPanelWidth,
                          std::max(0, s.height() - 2 * style()->pixelMetric(QStyle::PM_DefaultFrameWidth)));
  // isHidden, not isVisible: while the window itself is hidden (its flags change at start-up)
  // every child counts as invisible, and the toggle would be laid over the panel's trash.
  const bool panel = !RightPanel->isHidden();
  const int bottomWidth = std::max(0, s.width() - (panel ? kRightPanelWidth : 0));
  BottomPanel->setGeometry(0, s.height() - kBottomPanelHeight, bottomWidth, kBottomPanelHeight);
  InfoCreator1->setGeometry(8, 4, kTitleWidth, 22);
  const int notesLeft = 8 + MyNotesLabel1->sizeHint().width() + 6;
  MyNotesLabel1->setGeometry(8, 28, notesLeft - 14, 22);
  InfoNotes1->setGeometry(notesLeft, 28, std::max(10, bottomWidth - 200 - notesLeft + 8), 22);
  LayoutPanelGroups();
  // Left of the full-screen toggle, which sits above the bottom panel's right end.
  EXIFDetails1->setGeometry(std::max(0, bottomWidth - 180), 14, 100, 28);
  // The full-screen toggle keeps clear of the right panel (it would cover the trash).
  Image2->move((panel ? s.width() - kRightPanelWidth : s.width()) - 64, s.height() - 56);
  Image2->raise();
}

void TForm1::LayoutPanelGroups() {
  // The fixed top (title, buttons, level icon, "New Collection") takes 130 pixels; the two groups
  // share the rest, the strip giving way first, so that "Remove All" and the trash stay in sight
  // at every height the panel can have.
  const int h = RightPanel->height();
  const int kTop = 130, kGap = 6, kMinImages = 150, kMaxCollections = 160, kMinCollections = 70;
  const int collectionsH = std::clamp(h - kTop - kGap - kMinImages - kGap, kMinCollections, kMaxCollections);
  CollectionsGroup->setGeometry(12, kTop, 221, collectionsH);
  Collections1->setGeometry(10, 22, 201, collectionsH - 30);
  const int imagesTop = kTop + collectionsH + kGap;
  const int imagesH = std::clamp(h - imagesTop - kGap, 110, 290);
  ImagesGroup->setGeometry(12, imagesTop, 221, imagesH);
  const int buttonsH = RemoveAll1->height() > 0 ? RemoveAll1->height() : 30;
  const int buttonsTop = imagesH - buttonsH - 8;
  Collection1->setGeometry(10, 22, 201, std::max(20, buttonsTop - 22 - 6));
  RemoveAll1->move(22, buttonsTop);
  Trash1->setGeometry(123, buttonsTop - 6, 100, buttonsH + 12);
  Trash1->setPixmap(TrashPicture(Trash1->size()));
}

void TForm1::resizeEvent(QResizeEvent* e) {
  QMainWindow::resizeEvent(e);
  LayoutPanels();
  FormResize();
  KeepDropGeometry();
}

void TForm1::moveEvent(QMoveEvent* e) {
  QMainWindow::moveEvent(e);
  KeepDropGeometry();
}

void TForm1::KeepDropGeometry() {
  if (!ADropWindow || !isVisible() || (windowState() & (Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen)))
    return;
  // The maximise command may size the window before its state tells: a frame that covers the
  // screen's whole work area is not the drop window's.
  if (const QScreen* scr = screen(); scr && frameGeometry().contains(scr->availableGeometry())) return;
  dropGeometry_ = QRect(pos(), size());
}

void TForm1::SetFlag(Qt::WindowType flag, bool on) {
  if (bool(windowFlags() & flag) != on) setWindowFlag(flag, on);
}

void TForm1::FormResize() {
  const QSize size = frameGeometry().size();
  // Only a real change of size counts (Qt repeats resize events of the same size).
  if (size == lastResize_) return;
  lastResize_ = size;
  const int W = size.width(), H = size.height();
  if (ADropWindow) {
    if (W > 640 && H > 480) {
      Image2->show();
      SetRightPanelVisible(true);
      BottomPanel->show();
      Minimize1->hide();
      Shrink1->hide();
      Close1->hide();
      SetMouseMoveAttached(true);
    } else if (W < 640 || H < 480) {
      Minimize1->hide();
      Shrink1->hide();
      Close1->hide();
      Image2->hide();
      SetRightPanelVisible(false);
      BottomPanel->hide();
      SetMouseMoveAttached(false);
    }
  } else {
    Image2->show();
    Minimize1->show();
    Shrink1->show();
    Close1->show();
    SetRightPanelVisible(false);
    SetMouseMoveAttached(true);
  }
  ImageView1->Fit();
  ZoomStep = kZoomStepMin;
}

void TForm1::SetMouseMoveAttached(bool attached) {
  AEdgePanels = attached;
  if (attached)
    ImageView1->OnMouseMove = [this](QPoint p, Qt::MouseButtons b, Qt::KeyboardModifiers m) {
      ImageView1MouseMove(p, b, m);
    };
  else
    ImageView1->OnMouseMove = nullptr;
}

void TForm1::Shrink1Click() {
  ADropWindow = true;
  SetFlag(Qt::FramelessWindowHint, false);
  SetFlag(Qt::WindowStaysOnTopHint, true);
  // Back to the rectangle the drop window had (a drop window the size of the screen is none).
  QRect g = dropGeometry_;
  if (!g.isValid()) {
    const QScreen* scr = screen() ? screen() : QGuiApplication::primaryScreen();
    const QRect sg = scr ? scr->geometry() : QRect(0, 0, 1024, 768);
    g = QRect(sg.left() + sg.width() / 4, sg.top() + sg.height() / 4, sg.width() / 2, sg.height() / 2);
  }
  lastResize_ = QSize();
  // Placed while hidden (changing the flags hid it), then shown: a frame position given to a
  // shown window that the window manager has not framed yet would place the client there, the
  // title bar's height off.
  if (isVisible()) hide();
  setWindowState(windowState() & ~(Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized));
  resize(g.size());
  move(g.topLeft());
  show();
  FormResize();
  KeepDetailsAbove();
}

void TForm1::changeEvent(QEvent* e) {
  QMainWindow::changeEvent(e);
  // A click on the stay-on-top main window raises it: the details window it owns goes back on top.
  if (e->type() == QEvent::ActivationChange && isActiveWindow())
    if (TEXIFForm* d = app_.EXIFForm(); d && d->isVisible()) d->raise();
  if (e->type() != QEvent::WindowStateChange) return;
  const auto* sc = static_cast<QWindowStateChangeEvent*>(e);
  // The maximise command is handled as usual first; the drop window then becomes full screen.
  if ((windowState() & Qt::WindowMaximized) && !(sc->oldState() & Qt::WindowMaximized) && ADropWindow)
    QTimer::singleShot(0, this, [this] { EnterFullScreen(); });
}

void TForm1::EnterFullScreen() {
  if (!ADropWindow) return;  // maximising the full-screen window again does nothing here
  const QScreen* scr = screen() ? screen() : QGuiApplication::primaryScreen();
  const QRect sg = scr ? scr->geometry() : QRect(0, 0, 1024, 768);
  // The drop window's rectangle was kept as it moved and sized (a frame position and a client
  // size, what the placement keeps); worked out from the maximised window's frame it came out
  // a pixel off, and moved at every full-screen close.
  if (!dropGeometry_.isValid()) dropGeometry_ = QRect(pos(), size());
  ADropWindow = false;
  SetFlag(Qt::FramelessWindowHint, true);
  SetFlag(Qt::WindowStaysOnTopHint, false);
  lastResize_ = QSize();
  // It stays maximised, so that the placement kept at exit brings the next start back to full
  // screen; without a window manager the rectangle is set by hand.
  showMaximized();  // changing the flags hid the window
  setGeometry(QRect(sg.left(), sg.top(), sg.width(), sg.height() - GetTaskbarHeight()));
  Minimize1->show();
  Shrink1->show();
  Close1->show();
  SetRightPanelVisible(true);
  if (TOptions* o = app_.Options(); o && o->isVisible()) {
    o->move(o->x(), sg.top());
    o->raise();
  }
  SetMouseMoveAttached(true);
  KeepDetailsAbove();
}

void TForm1::Minimize1Click() { showMinimized(); }

void TForm1::Close1Click() { close(); }

void TForm1::Copy1Click() {
  const QImage img = BitmapToQImage(ImageView1->View().IEBitmap());
  if (img.isNull()) return;
  if (QClipboard* cb = QGuiApplication::clipboard()) cb->setImage(img);
}

void TForm1::Options1Click() {
  TOptions* o = app_.Options();
  if (!o) return;
  if (!Options1->isChecked()) {
    o->hide();
    return;
  }
  if (!(windowState() & Qt::WindowMinimized)) {
    o->show();
    o->raise();
  }
}

void TForm1::ImageView1MouseDown(Qt::MouseButtons buttons, Qt::KeyboardModifiers mods, bool touch) {
  if (buttons != Qt::LeftButton || mods != Qt::NoModifier) return;
  if (touch) {
    if (RightPanel->isHidden()) {
      SetRightPanelVisible(true);
      ATouched = true;
      SetStripPanGesture(false);
    } else {
      ATouched = false;
    }
    return;
  }
  SetRightPanelVisible(false);
  ATouched = false;
  SetStripPanGesture(true);
}

void TForm1::ImageView1MouseMove(QPoint pos, Qt::MouseButtons buttons, Qt::KeyboardModifiers mods) {
  if (Options1->isChecked())
    if (TOptions* o = app_.Options(); o && !o->isVisible()) o->show();
  const bool held = buttons != Qt::NoButton || mods != Qt::NoModifier;
  if (!held && ATouched) {
    SetRightPanelVisible(true);
    return;
  }
  if (held) return;
  const int w = ImageView1->width(), h = ImageView1->height();
  const TOptions* o = app_.Options();
  const bool locked = o && o->Lock1->isChecked();
  if (pos.x() >= w - kRightEdgeZone) {
    SetRightPanelVisible(true);
    RightPanel->repaint();
    SetStripPanGesture(true);
  } else if (pos.x() <= w - RightPanel->width() && !locked) {
    SetRightPanelVisible(false);
    ATouched = false;
  }
  BottomPanel->setVisible(pos.y() >= h - kBottomEdgeZone);
  if (BottomPanel->isVisible()) {
    LayoutPanels();
    BottomPanel->raise();
  }
}

void TForm1::ImageView1MouseUp() {
  if (Options1->isChecked())
    if (TOptions* o = app_.Options(); o && !o->isVisible()) o->show();
}

bool TForm1::ImageView1MouseWheel(QPoint pos, int delta) {
  if (!ImageView1->hasFocus()) return false;  // the view's own (inverted) wheel zoom
  if (delta > 0 && ZoomStep < kZoomStepMax) {
    ++ZoomStep;
    ImageView1->ZoomAt(pos.x(), pos.y(), ImageView1->ZoomX() * kZoomInFactor, true);
  } else if (delta < 0 && ZoomStep > kZoomStepMin) {
    --ZoomStep;
    ImageView1->ZoomAt(pos.x(), pos.y(), ImageView1->ZoomX() * kZoomOutFactor, true);
  }
  return true;
}

void TForm1::ImageView1DragOver() {
  SetStripPanGesture(false);
  SetRightPanelVisible(true);
}

void TForm1::ImageView1DragDrop(const QMimeData& data, QObject* source) {
  // A thumbnail dragged from the strip or the grid is shown; everything else is a link, a text or
  // a file for the drop target.
  TThumbnailView* from = nullptr;
  for (QObject* o = source; o && !from; o = o->parent()) from = qobject_cast<TThumbnailView*>(o);
  if (data.hasFormat(kCollectionMime)) return;  // a collection's name is nothing to show
  if (!from && !data.hasFormat(kThumbnailsMime)) {
    DMTextTarget1Drop(DroppedText(data));
    return;
  }
  if (!thumbs_) return;
  TCollectionForm* grid = app_.CollectionForm();
  TImageMView* view = nullptr;
  if (grid && grid->isVisible() && grid->ImageMView1.SelectedImage() >= 0) view = &grid->ImageMView1;
  else if (Collection1View.SelectedImage() >= 0) view = &Collection1View;
  if (view) {
    thumbs_->ShowThumbnail(*view);
    AFilename = QString::fromStdString(view->ImageFileName(view->SelectedImage()));
  }
  ImageView1->unsetCursor();
}

void TForm1::CollectionSelected(int row) {
  if (!drops_) {
    store_->SetItemIndex(row);
    return;
  }
  drops_->Collections1MouseDown(row);
}

TImageMView* TForm1::DraggedView(const QMimeData& data) {
  if (!data.hasFormat(kThumbnailsMime)) return nullptr;
  if (data.data(kThumbnailsMime) == "grid") {
    TCollectionForm* grid = app_.CollectionForm();
    return grid ? &grid->ImageMView1 : nullptr;
  }
  return &Collection1View;
}

void TForm1::StartThumbnailDrag(TImageMView& view) {
  if (!drops_) return;
  TCollectionForm* grid = app_.CollectionForm();
  const bool fromGrid = grid && &view == &grid->ImageMView1;
  QWidget* source = fromGrid ? static_cast<QWidget*>(grid->Grid1) : static_cast<QWidget*>(Collection1);
  drops_->ThumbnailDragStarted();
  const int original = drops_->AOriginalCollectionIndex;
  auto* data = new QMimeData;
  data->setData(kThumbnailsMime, fromGrid ? "grid" : "strip");
  auto* drag = new QDrag(source);
  drag->setMimeData(data);
  const int idx = view.SelectedImage();
  if (idx >= 0 && idx < view.ImageCount() && view.HasBitmap(idx)) {
    const QImage img = BitmapToQImage(view.GetBitmap(idx));
    if (!img.isNull()) drag->setPixmap(QPixmap::fromImage(img.scaled(64, 64, Qt::KeepAspectRatio)));
  }
  drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::CopyAction);
  ThumbnailDragEnded(original);
}

void TForm1::ThumbnailDragEnded(int originalIndex) {
  // The list's selection followed the pointer: a drag that ended anywhere but on a collection
  // (or was refused there) puts it back, or the strip and the list would disagree.
  if (store_->ItemIndex() != originalIndex && originalIndex >= 0 &&
      originalIndex < int(store_->Collections().size()))
    store_->SetItemIndex(originalIndex);
  SyncListHighlight();
}

void TForm1::SyncListHighlight() {
  const int want = store_ ? store_->ItemIndex() : -1;
  const QList<QListWidgetItem*> sel = Collections1->selectedItems();
  const int shown = sel.isEmpty() ? -1 : Collections1->row(sel.first());
  if (shown == want) return;
  fillingList_ = true;
  Collections1->setCurrentRow(want);
  if (want < 0) Collections1->clearSelection();
  fillingList_ = false;
}

void TForm1::StartCollectionDrag() {
  const QString name = SelectedCollection();
  if (name.isEmpty()) return;
  auto* data = new QMimeData;
  data->setData(kCollectionMime, name.toUtf8());
  auto* drag = new QDrag(Collections1);
  drag->setMimeData(data);
  drag->exec(Qt::MoveAction, Qt::MoveAction);
}

bool TForm1::eventFilter(QObject* watched, QEvent* e) {
  if (!drops_) return QMainWindow::eventFilter(watched, e);
  const QEvent::Type t = e->type();
  if (watched == Collections1->viewport()) {
    switch (t) {
      case QEvent::MouseButtonPress: {
        auto* m = static_cast<QMouseEvent*>(e);
        listPressed_ = m->button() == Qt::LeftButton;
        listPressPos_ = m->position().toPoint();
        break;  // the list selects the item under the pointer itself
      }
      case QEvent::MouseMove: {
        auto* m = static_cast<QMouseEvent*>(e);
        if (!(m->buttons() & Qt::LeftButton) || !listPressed_) break;
        // A held button never moves the selection: the highlighted item stays the one loaded.
        if ((m->position().toPoint() - listPressPos_).manhattanLength() >= kCollectionDragDistance) {
          listPressed_ = false;
          StartCollectionDrag();
        }
        return true;
      }
      case QEvent::MouseButtonRelease: {
        listPressed_ = false;
        // Nor does a release over another name: the list would highlight it (a press on the
        // highlighted name selects at the release) while the collection shown stayed the other.
        auto* m = static_cast<QMouseEvent*>(e);
        const QPoint at = m->position().toPoint();
        if (m->button() == Qt::LeftButton && Collections1->indexAt(at) != Collections1->indexAt(listPressPos_)) {
          QMouseEvent there(m->type(), QPointF(listPressPos_), m->globalPosition() - QPointF(at - listPressPos_),
                            m->button(), m->buttons(), m->modifiers());
          QApplication::sendEvent(watched, &there);
          return true;
        }
        break;
      }
      case QEvent::DragEnter:
      case QEvent::DragMove: {
        auto* d = static_cast<QDragMoveEvent*>(e);
        const QModelIndex under = Collections1->indexAt(d->position().toPoint());
        if (d->mimeData() && drops_->Collections1DragOver(DraggedView(*d->mimeData()) != nullptr,
                                                          under.isValid() ? under.row() : -1))
          d->acceptProposedAction();
        else
          d->ignore();
        SyncListHighlight();
        return true;
      }
      case QEvent::Drop: {
        auto* d = static_cast<QDropEvent*>(e);
        if (TImageMView* v = d->mimeData() ? DraggedView(*d->mimeData()) : nullptr) {
          d->acceptProposedAction();
          drops_->Collections1DragDrop(*v);
        }
        SyncListHighlight();
        return true;
      }
      default: break;
    }
  } else if (watched == Trash1) {
    switch (t) {
      case QEvent::DragEnter:
      case QEvent::DragMove: {
        auto* d = static_cast<QDragMoveEvent*>(e);
        const QMimeData* md = d->mimeData();
        if (md && drops_->TrashCan1DragOver(DraggedView(*md) != nullptr, md->hasFormat(kCollectionMime)))
          d->acceptProposedAction();
        else
          d->ignore();
        return true;
      }
      case QEvent::Drop: {
        auto* d = static_cast<QDropEvent*>(e);
        const QMimeData* md = d->mimeData();
        if (!md) return true;
        d->acceptProposedAction();
        if (TImageMView* v = DraggedView(*md)) drops_->TrashCan1DragDropThumbnails(*v);
        else if (md->hasFormat(kCollectionMime) && drops_->TrashCan1DragOver(false, true))
          drops_->TrashCan1DragDropCollection();
        SyncListHighlight();
        return true;
      }
      default: break;
    }
  }
  return QMainWindow::eventFilter(watched, e);
}

void TForm1::SetStripPanGesture(bool on) {
  if (on == stripPan_ || !Collection1) return;
  stripPan_ = on;
  if (on) QScroller::grabGesture(Collection1->viewport(), QScroller::TouchGesture);
  else QScroller::ungrabGesture(Collection1->viewport());
}

// ---- links

void TForm1::DMTextTarget1Drop(const std::string& text) {
  if (Fetching) {  // one fetch at a time
    FlashFailureCursor();
    return;
  }
  if (!app_.Connection().Connected()) {
    app_.Dialogs().Show(this, QStringLiteral("No Internet Connection"),
                        QStringLiteral("There is no internet connection.  Please connect to the internet and try again."),
                        TMsgDlgType::mtWarning, TMsgDlgButtons::mbOK);
    return;
  }
  THourglass hourglass;
  const TLinkRoute r = RouteDroppedText(text, Service);
  if (!r.Accepted) {
    FlashFailureCursor();
    return;
  }
  if (!AskReplaceDuplicate(r)) return;
  TakeRoute(r);
  if (ADropWindow) ImageView1->Fit();
  else {
    Image2->show();
    SetRightPanelVisible(true);
  }
}

bool TForm1::AskReplaceDuplicate(const TLinkRoute& r) {
  ADuplicateFile = false;
  APendingDuplicate = {};
  if (r.Road == TLinkRoad::lrRefuse) return true;
  TDuplicateImage dup = FindDuplicateImage(*store_, r.LastPart);
  if (!dup.Found()) return true;
  // Asked once; the older files stay until the new image has been saved.
  if (app_.Dialogs().Show(this, QStringLiteral("Warning"), QString::fromStdString(DuplicateQuestion(r.LastPart)),
                          TMsgDlgType::mtWarning, TMsgDlgButtons::mbYesNo) != TModalResult::mrYes)
    return false;
  ADuplicateFile = true;
  APendingDuplicate = std::move(dup);
  return true;
}

void TForm1::PasteClipboardImage1Click() {
  if (Fetching) {
    FlashFailureCursor();
    return;
  }
  THourglass hourglass;
  const QClipboard* cb = QGuiApplication::clipboard();
  const QMimeData* md = cb ? cb->mimeData() : nullptr;
  const std::string text = md && md->hasText() ? md->text().toStdString() : std::string();
  const TLinkRoute r = RoutePastedText(text, Service);
  ADuplicateFile = false;
  APendingDuplicate = {};
  // A pasted link to an image already collected asks first, as a drop does: a silent overwrite
  // would lose the older file's notes and file the image twice.
  if (!r.Accepted) FlashFailureCursor();
  else if (AskReplaceDuplicate(r)) TakeRoute(r);
  PasteImage1->setEnabled(false);
}

void TForm1::CancelFetch() {
  if (Fetching) FetchCancel.store(true, std::memory_order_release);
}

void TForm1::KeepViewBeforeFetch() {
  auto b = std::make_unique<TViewBefore>();
  b->Bitmap.Assign(ImageView1->View().IEBitmap());
  b->Params.Assign(ImageView1->IO().Params());
  b->Fit = ImageView1->View().Fit;
  b->Zoom = ImageView1->ZoomX();
  b->ZoomStep = ZoomStep;
  b->Filename = AFilename;
  b->Title = InfoCreator1->text();
  b->Notes = InfoNotes1->text();
  b->LevelIcon = levelIcon_;
  viewBefore_ = std::move(b);
}

void TForm1::ForgetViewBeforeFetch() { viewBefore_.reset(); }

void TForm1::RestoreViewBeforeFetch(bool levelIcon) {
  if (!viewBefore_) return;
  std::unique_ptr<TViewBefore> b = std::move(viewBefore_);
  ImageView1->View().IEBitmap() = std::move(b->Bitmap);
  ImageView1->IO().Params().Assign(b->Params);
  AFilename = b->Filename;
  ZoomStep = b->ZoomStep;
  ImageView1->Update();
  if (b->Fit) ImageView1->Fit();
  else ImageView1->SetZoom(b->Zoom);
  const std::string file = ImageView1->IO().Params().FileName;
  std::error_code ec;
  if (!file.empty() && fs::is_regular_file(Utf8Path(file), ec)) {
    GetEXIFData(QString::fromStdString(file));
  } else {
    InfoCreator1->setText(b->Title);
    InfoNotes1->setText(b->Notes);
  }
  if (levelIcon) {
    levelIcon_ = b->LevelIcon;
    Image1->setPixmap(QPixmap::fromImage(levelIcon_).scaled(Image1->size(), Qt::KeepAspectRatio));
    Image2->setPixmap(QPixmap::fromImage(levelIcon_).scaled(Image2->size(), Qt::KeepAspectRatio));
  }
}

void TForm1::ShowFetchProgress(const std::string& text) {
  TMessageForm* m = app_.MessageForm();
  if (!m) return;
  if (text.empty()) {
    m->hide();
    m->Label1->setText(QStringLiteral("Loading collection..."));
    return;
  }
  m->Label1->setText(QString::fromStdString(text) + QStringLiteral("\n\nEsc: cancel"));
  if (!m->isVisible()) m->ShowNow();
  else m->repaint();
}

void TForm1::TakeRoute(const TLinkRoute& r) {
  Fetching = true;
  FetchCancel.store(false, std::memory_order_release);
  struct TFetchEnds {
    TForm1& f;
    ~TFetchEnds() {
      f.Fetching = false;
      f.FetchCancel.store(false, std::memory_order_release);
      f.viewBefore_.reset();
      if (f.closeAfterFetch_) QTimer::singleShot(0, &f, [w = &f] { w->close(); });
    }
  } fetchEnds{*this};
  KeepViewBeforeFetch();
  ClearInfoTexts();
  Image2->hide();
  SetRightPanelVisible(false);
  if (r.CurrentLink) CurrentLink = *r.CurrentLink;
  if (r.GatekeeperURL) GatekeeperURL = *r.GatekeeperURL;
  WebFolderLinkText = r.WebFolderLinkText;
  if (r.FlashFirst) FlashFailureCursor();
  switch (r.Road) {
    case TLinkRoad::lrCloud: FetchFromCloud(r.Link); break;
    case TLinkRoad::lrWebFolder: FetchFromWebFolder(r.Link); break;
    case TLinkRoad::lrLocalFile: OpenLocalImage(r.Link); break;
    case TLinkRoad::lrWebImage: FetchWebImage(r.Protocol, r.Link, r.WebImageHost, r.WebImageName); break;
    case TLinkRoad::lrRefuse: FlashFailureCursor(); break;
  }
}

void TForm1::ReplaceDuplicates(const fs::path& newFile) {
  if (!ADuplicateFile) return;
  RemoveReplacedFiles(APendingDuplicate, newFile);
  ADuplicateFile = false;
  APendingDuplicate = {};
}

bool TForm1::FileImage(const QString& file) {
  if (!store_->AddToCollection(file.toStdString())) return false;
  if (thumbs_) thumbs_->UpdateThumbnailsFromTheThread();
  GetEXIFData(file);
  DrawLevelIconState(false, false, false);
  AShareLinkString.clear();
  return true;
}

void TForm1::FetchFromCloud(const std::string& link) {
  if (Roads.FetchFromCloud) Roads.FetchFromCloud(link);
  else FlashFailureCursor();
}

void TForm1::FetchFromWebFolder(const std::string& link) {
  if (Roads.FetchFromWebFolder) Roads.FetchFromWebFolder(link);
  else FlashFailureCursor();
}

void TForm1::FetchWebImage(const std::string& protocol, const std::string& link, const std::string& host,
                           const std::string& image) {
  if (Roads.FetchWebImage) Roads.FetchWebImage(protocol, link, host, image);
  else FlashFailureCursor();
}

void TForm1::OpenLocalImage(const std::string& path) {
  if (Roads.OpenLocalImage) Roads.OpenLocalImage(path);
  else FlashFailureCursor();
}

void TForm1::ClipboardChanged() {
  const QClipboard* cb = QGuiApplication::clipboard();
  const QMimeData* md = cb ? cb->mimeData() : nullptr;
  std::optional<std::string> t;
  if (md && md->hasText()) t = md->text().toStdString();
  PasteImage1->setEnabled(
      PasteCommandEnabled(PasteImage1->isEnabled(), AClipboardCanChange, echo_.TakeEcho(t), t, CurrentLink));
}

void TForm1::SetClipboardText(const QString& text) {
  echo_.Wrote(text.toStdString());
  if (QClipboard* cb = QGuiApplication::clipboard()) cb->setText(text);
}

// ---- details, notes and sharing

void TForm1::ClearInfoTexts() {
  ImageView1->unsetCursor();
  InfoCreator1->clear();
  InfoNotes1->clear();
  if (TEXIFForm* d = app_.EXIFForm()) d->ClearTexts();
}

void TForm1::ClearView() {
  ImageView1->View().IEBitmap().FreeImage();
  // The view's parameters belong to the image that is gone: notes must not reach its file.
  ImageView1->IO().Params().FileName.clear();
  ImageView1->Update();
  ClearInfoTexts();
}

void TForm1::GetEXIFData(const QString& file) {
  const auto d = ReadImageDetails(Utf8Path(file.toStdString()));
  if (!d) return;
  ClearInfoTexts();
  if (!d->HasEXIF) return;
  InfoCreator1->setText(ShortenTextToWidth(false, QString::fromStdString(d->Title), InfoCreator1->fontMetrics(), kTitleWidth));
  InfoNotes1->setText(QString::fromStdString(d->Notes));
  if (TEXIFForm* f = app_.EXIFForm()) f->ShowDetails(*d);
}

std::string TForm1::ViewFileName() { return ImageView1->IO().Params().FileName; }

void TForm1::ThumbnailShown(const std::string& file, TIOParamsVals& params) {
  // The view's parameters follow the image in view; a thumbnail whose file is gone has no file.
  TImageIO& io = ImageView1->IO();
  io.Params().Assign(params);
  std::error_code ec;
  io.Params().FileName = (!file.empty() && fs::is_regular_file(Utf8Path(file), ec)) ? file : std::string();
  ClearInfoTexts();
  if (!io.Params().FileName.empty()) GetEXIFData(QString::fromStdString(file));
  TLevelTable table{};
  if (LevelTableFromComment(std::u16string_view(params.EXIF_UserComment), table))
    DrawLevelIcon(true, LevelIconCount(table[0]), table[0], false, false);
  else
    DrawLevelIconState(false, false, false);
  ImageView1->Fit();
  ZoomStep = kZoomStepMin;
}

void TForm1::EXIFDetails1Click() {
  TEXIFForm* d = app_.EXIFForm();
  if (!d) return;
  if (TCollectionForm* grid = app_.CollectionForm(); grid && grid->isVisible()) {
    const int i = grid->ImageMView1.SelectedImage();
    if (i >= 0) {
      const QString f = QString::fromStdString(grid->ImageMView1.ImageFileName(i));
      if (QFileInfo(f).isFile()) GetEXIFData(f);
    }
  }
  if (d->isVisible()) {
    d->hide();
    return;
  }
  KeepDetailsAbove();
  // The whole window, title bar and buttons, goes on the screen: at the main window's left with
  // its bottom on the taskbar, or in full screen above the bottom panel.
  auto where = [this](QSize frame) {
    const QScreen* scr = screen() ? screen() : QGuiApplication::primaryScreen();
    const QRect sg = scr ? scr->geometry() : QRect(0, 0, 1024, 768);
    const int top = sg.top() + sg.height() - GetTaskbarHeight() - frame.height();
    return (windowFlags() & Qt::FramelessWindowHint) ? QPoint(sg.left(), top - BottomPanel->height())
                                                      : QPoint(frameGeometry().left(), top);
  };
  // Placed before it is shown, so that the window manager puts the frame there: its margins are
  // those of its last showing, else those of the framed main window (one window manager frames
  // both). Placed again should the frame turn out otherwise.
  QMargins m = d->LastFrameMargins();
  if (m.isNull() && !(windowFlags() & Qt::FramelessWindowHint))
    m = QMargins(geometry().left() - frameGeometry().left(), geometry().top() - frameGeometry().top(),
                 frameGeometry().right() - geometry().right(), frameGeometry().bottom() - geometry().bottom());
  const QSize frame = d->size().grownBy(m);
  const QScreen* scr = screen() ? screen() : QGuiApplication::primaryScreen();
  d->move(scr ? TPJWdwState::KeepOnScreen(QRect(where(frame), frame), scr->availableGeometry()).topLeft() : where(frame));
  d->show();
  d->PlaceFrame(where, m);
  d->raise();
  d->activateWindow();
  d->InfoNotes1->setFocus();  // the one field to edit
}

void TForm1::KeepDetailsAbove() {
  TEXIFForm* d = app_.EXIFForm();
  if (!d) return;
  const bool shown = d->isVisible();
  // Above the stay-on-top drop window, not hidden under it. (A change of flags hides it.)
  const bool onTop = windowFlags() & Qt::WindowStaysOnTopHint;
  if (bool(d->windowFlags() & Qt::WindowStaysOnTopHint) != onTop) d->setWindowFlag(Qt::WindowStaysOnTopHint, onTop);
  // Owned by the main window for the window manager, which keeps it above its owner. The main
  // window's native window is made anew when its mode changes, so this is set again each time.
  d->winId();
  if (d->windowHandle() && windowHandle()) d->windowHandle()->setTransientParent(windowHandle());
  if (shown && !d->isVisible()) d->show();
}

void PlaceOnScreen(QWidget* w, QPoint frameTopLeft) {
  const QScreen* scr = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
  if (!scr) {
    w->move(frameTopLeft);
    return;
  }
  const QRect area = scr->availableGeometry();
  const QSize frame = w->frameGeometry().size().expandedTo(w->size());
  const QRect r = TPJWdwState::KeepOnScreen(QRect(frameTopLeft, frame), area);
  w->move(r.topLeft());  // a top-level's move places its frame
}

void TForm1::Share1Click() {
  THourglass hourglass;
  const std::string file = ViewFileName();
  bool levelCode = false;
  if (!file.empty())
    if (const auto d = ReadImageDetails(Utf8Path(file))) levelCode = d->HasLevelCode;
  QString desktop;
  try {
    desktop = GetDesktopFolder();
  } catch (const std::exception&) {
  }
  const TShareResult r =
      ShareImage(ImageView1->View().IEBitmap(), Utf8Path(desktop.toStdString()), file, levelCode, Service);
  if (r.Outcome == TShareOutcome::soRefused || (r.Outcome == TShareOutcome::soFailed && !r.Message)) {
    FlashFailureCursor();
    return;
  }
  if (!r.ShareLink.empty()) {
    AShareLinkString = QString::fromStdString(r.ShareLink);
    AClipboardCanChange = false;
    SetClipboardText(AShareLinkString);
  }
  if (r.Message) ShowMessage(*r.Message);
  AClipboardCanChange = true;
}

void TForm1::ShowMessage(const TUserMessage& m) {
  app_.Dialogs().Show(this, QString::fromStdString(m.Title), QString::fromStdString(m.Text), DlgType(m.Icon),
                      TMsgDlgButtons::mbOK);
}

void TForm1::CollectionFormHidden() {
  if (!thumbs_) return;
  Collection1->show();
  Collection1View.Clear();
  thumbs_->UpdateThumbnailsFromTheThread();
}

// ---- start-up and shut-down

void TForm1::CreateFolders() {
  auto make = [this](const QString& folder, const QString& what) {
    if (!ForceDirectories(folder))
      app_.Dialogs().Show(this, QStringLiteral("Warning"), QStringLiteral("An error ocurred creating ") + what + folder,
                          TMsgDlgType::mtError, TMsgDlgButtons::mbOK);
  };
  const TViewerFolders f = ViewerFolders();
  ForceDirectories(f.ALocalAppDataFolder);
  ALocalAppDataFolder = f.ALocalAppDataFolder;
  make(ALocalAppDataFolder, QStringLiteral("LocalAppData folder- "));
  AUserImagesFolder = f.AUserImagesFolder;
  make(AUserImagesFolder, QStringLiteral("User images folder- "));
  ANonBrimovaDomainFolder = f.ANonBrimovaDomainFolder;
  make(ANonBrimovaDomainFolder, QStringLiteral("a domain folder- "));
}

void TForm1::FillCollectionsList() {
  fillingList_ = true;
  Collections1->clear();
  for (const std::string& c : store_->Collections()) Collections1->addItem(QString::fromStdString(c));
  Collections1->setCurrentRow(store_->ItemIndex());
  fillingList_ = false;
}

void TForm1::showEvent(QShowEvent* e) {
  QMainWindow::showEvent(e);
  // Every show would post the delayed start again, and switching the window's flags hides and
  // shows it: a second run would reload the store from disk over the changes made since. It runs
  // once, and the view is blanked only then.
  if (delayedStartPosted_) return;
  delayedStartPosted_ = true;
  ClearView();
  QTimer::singleShot(0, this, [this] { WMDelayedStart(); });
}

QString TForm1::SelectedCollection() const { return QString::fromStdString(store_->SelectedCollection()); }

void TForm1::WMDelayedStart() {
  if (delayedStartDone_) return;
  THourglass hourglass;
  TMessageForm* messageForm = app_.MessageForm();
  if (messageForm) messageForm->ShowNow();

  if (store_->Open(TIniFile(AIniFileName.toStdString()).ReadInteger("Collections", "Index", 0))) {
    Collection1View.Clear();
    if (thumbs_) thumbs_->UpdateThumbnailsFromTheThread();
    Collection1View.SetSelectedImage(-1);
  } else if (messageForm) {
    messageForm->hide();
  }

  // Window mode by the restored state. A minimised start would show nothing where there is no
  // taskbar to bring the window back from: it starts as the drop window.
  TPJWdwState::TWindowState state = placement_.RestoredState();
  if (state == TPJWdwState::wsMinimized) state = TPJWdwState::wsNormal;
  if (state == TPJWdwState::wsNormal) {
    ADropWindow = true;
    SetFlag(Qt::FramelessWindowHint, false);
    SetFlag(Qt::WindowStaysOnTopHint, true);
    Minimize1->hide();
    Shrink1->hide();
    Close1->hide();
    if (TIniFile(AIniFileName.toStdString()).SectionExists("Window")) {
      lastResize_ = QSize();
      FormResize();
    } else {
      const QScreen* scr = screen() ? screen() : QGuiApplication::primaryScreen();
      const QRect sg = scr ? scr->geometry() : QRect(0, 0, 1024, 768);
      const int w = sg.width() / 2, h = sg.height() / 2;
      setGeometry(sg.left() + sg.width() / 2 - w / 2, sg.top() + sg.height() / 2 - h / 2, w, h);
      // A first start shows the panels whatever the size; later size changes decide.
      lastResize_ = frameGeometry().size();
      Image2->show();
      SetRightPanelVisible(true);
      SetMouseMoveAttached(true);
    }
    showNormal();  // also when the flags hid the window
  } else if (state == TPJWdwState::wsMaximized) {
    ADropWindow = false;
    SetFlag(Qt::FramelessWindowHint, true);
    SetFlag(Qt::WindowStaysOnTopHint, false);
    Minimize1->show();
    Shrink1->show();
    Close1->show();
    showMaximized();
    // A window manager may not maximise a borderless window: the screen above the taskbar is
    // set by hand, as the maximise command does.
    const QScreen* scr = screen() ? screen() : QGuiApplication::primaryScreen();
    const QRect sg = scr ? scr->geometry() : QRect(0, 0, 1024, 768);
    setGeometry(QRect(sg.left(), sg.top(), sg.width(), sg.height() - GetTaskbarHeight()));
  }
  // Whatever the settings said, the window ends on the screen and shown.
  if (!isVisible()) show();
  raise();
  activateWindow();
  RightPanel->resize(kRightPanelWidth, RightPanel->height());
  ImageView1->MouseInteraction = TImageViewWidget::miScroll;
  ImageView1->AutoCursors = true;
  delayedStartDone_ = true;
}

void TForm1::SaveSelectionState(const QString& iniFileName) {
  placement_.Save();
  TIniFile ini(iniFileName.toStdString());
  ini.WriteInteger("Collections", "Index", store_ ? store_->ItemIndex() : -1);
  const TCollectionForm* grid = app_.CollectionForm();
  const int thumb = (grid && grid->isVisible()) ? grid->ImageMView1.SelectedImage() : Collection1View.SelectedImage();
  ini.WriteInteger("Collection", "Index", thumb);
}

bool TForm1::HasLevelCode(int thumbnailIndex) {
  if (!thumbs_ || thumbnailIndex < 0 || thumbnailIndex >= Collection1View.ImageCount()) return false;
  return IsLevelCodeText(std::u16string_view(thumbs_->StripParams.GetParams(thumbnailIndex).EXIF_UserComment));
}

void TForm1::DrawLevelIcon(bool product, int count, int levels, bool error, bool grey) {
  PaintLevelIcon(levelIcon_, product, count, levels, error, grey);
  Image1->setPixmap(QPixmap::fromImage(levelIcon_).scaled(Image1->size(), Qt::KeepAspectRatio));
  Image2->setPixmap(QPixmap::fromImage(levelIcon_).scaled(Image2->size(), Qt::KeepAspectRatio));
}

void TForm1::DrawLevelIconState(bool lime, bool red, bool grey) {
  PaintLevelIconState(levelIcon_, lime, red, grey);
  Image1->setPixmap(QPixmap::fromImage(levelIcon_).scaled(Image1->size(), Qt::KeepAspectRatio));
  Image2->setPixmap(QPixmap::fromImage(levelIcon_).scaled(Image2->size(), Qt::KeepAspectRatio));
}

void TForm1::SetRightPanelVisible(bool visible) {
  RightPanel->setVisible(visible);
  if (visible) RightPanel->raise();
  LayoutPanels();
}

bool TForm1::SaveStore() { return store_ && store_->Save(); }

void TForm1::closeEvent(QCloseEvent* e) {
  if (Fetching) {
    // The fetch is cancelled first (its threads stop, nothing half-written stays); the window
    // closes once it has ended.
    closeAfterFetch_ = true;
    CancelFetch();
    e->ignore();
    return;
  }
  placement_.Save();
  if (thumbs_) thumbs_->StopThumbnailThread();
  if (store_) {
    store_->DeleteUnusedImageFiles();
    store_->DeleteMissingFileRecords();
  }
  QMainWindow::closeEvent(e);
}
