/*
 * Implements the secondary windows around the main window: the large thumbnail grid, the image
 * details with editable notes, the options and the loading notice. The first three reach the main
 * window and each other through the shared TViewerApp, and they check for null because either side
 * may not exist yet or any more. The options window reads its settings when created, passes them
 * on through the same handlers that clicks use, and writes them back when destroyed. Thumbnails
 * are shown either in the main window's strip or in the grid, and the code that resizes cells
 * stops the thumbnail worker first and starts it again afterwards.
 */
#include "app/companionforms.h"

#include <QApplication>
#include <algorithm>
#include <QDesktopServices>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QScreen>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

#include "app/mainwindow.h"
#include "app/platform/inifile.h"
#include "app/platform/styles.h"
#include "app/platform/taskdialog.h"
#include "app/serviceconfig.h"
#include "app/sharing.h"
#include "app/startup.h"
#include "app/thumbnails.h"
#include "app/thumbnailview.h"
#include "imageio/imageio.h"

// ---- TCollectionForm

TCollectionForm::TCollectionForm(TViewerApp& app) : QWidget(nullptr), app_(app), placement_(this, "Collection") {
  setWindowTitle(QStringLiteral("Images"));
  resize(700, 500);
  const TViewerFolders f = ViewerFolders();
  AIniFileName = f.AIniFileName;
  ForceDirectories(f.ALocalAppDataFolder);
  // The file name has to be set before Restore here and stays set for the Save in the destructor.
  placement_.IniFileName = AIniFileName.toStdString();
  placement_.Restore();
  Grid1 = new TThumbnailView(ImageMView1, false, this);
  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->addWidget(Grid1);
  Grid1->SetThumbSize(ThumbWidth, ThumbHeight);
}

// Members are destroyed before the QWidget base deletes its children, so the grid is deleted by
// hand while ImageMView1 still exists. The placement is saved first, while the window is still
// whole.
TCollectionForm::~TCollectionForm() {
  placement_.Save();
  // The grid widget (a Qt child) would outlive the model it draws.
  delete Grid1;
  Grid1 = nullptr;
}

// The size is kept in the fields as well, so they hold the current cell size even when there is no
// grid to tell.
void TCollectionForm::SetThumbnailSize(int w, int h) {
  ThumbWidth = w;
  ThumbHeight = h;
  if (Grid1) Grid1->SetThumbSize(w, h);
}

void TCollectionForm::DetachCallbacks() {
  if (!Grid1) return;
  Grid1->HintFor = nullptr;
  Grid1->OnDblClick = nullptr;
  Grid1->OnHover = nullptr;
  Grid1->OnBeginDrag = nullptr;
  Grid1->OnMouseDown = nullptr;
  Grid1->OnMouseLeave = nullptr;
  Grid1->OnSelectionChanged = nullptr;
}

// A hide() call from the program is not spontaneous and hands the thumbnails back to the main
// window's strip. TOptions::DockThumbnails1Click relies on this when it docks them.
void TCollectionForm::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  // Minimising is no hiding: the grid stays the view in use.
  if (e->spontaneous()) return;
  // The strip takes over again.
  if (TForm1* f = app_.Form1()) f->CollectionFormHidden();
}

// ---- TEXIFForm

namespace {
constexpr int kMemoMax = 255;

// A memo keeps at most max characters (typing or pasting more is cut back).
void LimitMemo(QPlainTextEdit* memo, int max) {
  const QString t = memo->toPlainText();
  if (t.size() <= max) return;
  // The cut is made through a cursor because setPlainText would wipe the undo history, on which
  // the Save and Undo buttons depend. With 300 characters and a limit of 255, the last 45 are
  // selected and removed.
  QTextCursor c(memo->document());
  c.setPosition(max);
  c.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
  c.removeSelectedText();
}
}  // namespace

TEXIFForm::TEXIFForm(TViewerApp& app) : QWidget(nullptr), app_(app) {
  setWindowTitle(QStringLiteral("Image Details"));
  resize(420, 520);
  auto* form = new QFormLayout(this);
  InfoImage1 = new QLineEdit(this);
  InfoImage1->setReadOnly(true);
  // The limit also cuts text set by the program, so a longer title is shown shortened to 64
  // characters.
  InfoImage1->setMaxLength(64);
  InfoCreator1 = new QLineEdit(this);
  InfoCreator1->setReadOnly(true);
  InfoCreator1->setMaxLength(64);
  WebsiteLink1 = new QLineEdit(this);
  WebsiteLink1->setReadOnly(true);
  WebsiteLink1->setMaxLength(130);
  InfoMisc1 = new QPlainTextEdit(this);
  InfoMisc1->setReadOnly(true);
  InfoNotes1 = new QPlainTextEdit(this);
  InfoNotes1->setTabChangesFocus(true);  // Tab goes on to "Save", as in the other fields
  Save1 = new QPushButton(QStringLiteral("Save"), this);
  Undo1 = new QPushButton(QStringLiteral("Undo"), this);
  form->addRow(QStringLiteral("Title"), InfoImage1);
  form->addRow(QStringLiteral("Artist/Photographer"), InfoCreator1);
  form->addRow(QStringLiteral("Copyright"), WebsiteLink1);
  form->addRow(QStringLiteral("Image Description"), InfoMisc1);
  form->addRow(QStringLiteral("My Notes"), InfoNotes1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(Undo1);
  buttons->addWidget(Save1);
  form->addRow(buttons);
  // Both buttons stay off until the user edits the notes; InfoNotes1Change turns them on.
  Save1->setEnabled(false);
  Undo1->setEnabled(false);
  connect(InfoNotes1, &QPlainTextEdit::textChanged, this, [this] { InfoNotes1Change(); });
  connect(Undo1, &QPushButton::clicked, this, [this] { Undo1Click(); });
  connect(Save1, &QPushButton::clicked, this, [this] { Save1Click(); });
}

void TEXIFForm::ClearTexts() {
  // While this flag is set, InfoNotes1Change returns at once. Without it, clearing the notes would
  // enable the buttons and overwrite the main window's copy of the notes.
  filling_ = true;
  InfoImage1->clear();
  InfoCreator1->clear();
  WebsiteLink1->clear();
  InfoMisc1->clear();
  InfoNotes1->clear();
  // Texts put here by the program are no change of the user's to undo.
  InfoNotes1->document()->clearUndoRedoStacks();
  filling_ = false;
  Save1->setEnabled(false);
  Undo1->setEnabled(false);
}

void TEXIFForm::ShowDetails(const TImageDetails& d) {
  ClearTexts();
  // ClearTexts has just lowered the flag, so it is raised again for the filling.
  filling_ = true;
  InfoImage1->setText(QString::fromStdString(d.Title));
  InfoCreator1->setText(QString::fromStdString(d.Artist));
  WebsiteLink1->setText(QString::fromStdString(d.Copyright));
  // The texts are cut here because InfoNotes1Change, which limits typed notes, is switched off
  // during the filling.
  InfoMisc1->setPlainText(QString::fromStdString(d.Description).left(kMemoMax));
  InfoNotes1->setPlainText(QString::fromStdString(d.Notes).left(kMemoMax));
  InfoNotes1->document()->clearUndoRedoStacks();
  filling_ = false;
}

// Runs on each change of the notes that the program did not make by filling. The buttons follow
// the document's undo state, and the main window's own notes field gets the same text.
void TEXIFForm::InfoNotes1Change() {
  if (filling_) return;
  // Cutting changes the text and so calls this handler again from inside; that inner call finds
  // the length within the limit and cuts nothing, which ends the recursion.
  LimitMemo(InfoNotes1, kMemoMax);
  const bool canUndo = InfoNotes1->document()->isUndoAvailable();
  Save1->setEnabled(canUndo);
  Undo1->setEnabled(canUndo);
  if (TForm1* f = app_.Form1()) {
    f->InfoNotes1->setText(InfoNotes1->toPlainText());
    // Paints at once instead of waiting for the event loop, so the other window keeps up with the
    // typing.
    f->InfoNotes1->repaint();
  }
}

// Takes back one undo step, which reaches the main window through InfoNotes1Change, then drops the
// history. Both buttons therefore go off until the next edit.
void TEXIFForm::Undo1Click() {
  InfoNotes1->undo();
  InfoNotes1->document()->clearUndoRedoStacks();
  const bool canUndo = InfoNotes1->document()->isUndoAvailable();
  Save1->setEnabled(canUndo);
  Undo1->setEnabled(canUndo);
}

void TEXIFForm::Save1Click() {
  TForm1* f = app_.Form1();
  if (f) {
    // Only the file of the image in view; without one nothing is written (and nothing said).
    const TNotesResult r = SaveNotes(f->ImageView1->IO(), InfoNotes1->toPlainText().toStdString(),
                                     std::filesystem::path(f->AUserImagesFolder.toStdString()));
    // No message means there is nothing to tell the user. A warning keeps its icon; any other kind
    // is shown as information.
    if (const auto m = NotesMessage(r))
      app_.Dialogs().Show(this, QString::fromStdString(m->Title), QString::fromStdString(m->Text),
                          m->Icon == TMsgIcon::Warning ? TMsgDlgType::mtWarning : TMsgDlgType::mtInformation,
                          TMsgDlgButtons::mbOK);
  }
  // The buttons go off whatever the result was; the next edit turns them on again.
  Save1->setEnabled(false);
  Undo1->setEnabled(false);
}

void TEXIFForm::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  Save1->setEnabled(false);
  Undo1->setEnabled(false);
}

// Hiding gives up a placement still pending, so showing the window later does not move it unless
// PlaceFrame was called again.
void TEXIFForm::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  placing_ = false;
}

// Arms the placement and tries it at once. If the window has no frame yet, Place leaves placing_
// set and event() tries again on later move, resize and show events.
void TEXIFForm::PlaceFrame(std::function<QPoint(QSize)> where, QMargins assumed) {
  where_ = std::move(where);
  placing_ = true;
  placedMargins_ = assumed;
  Place();
}

void TEXIFForm::Place() {
  // The margins are the gaps between the outer frame and the client area: a frame at (100, 100)
  // around a client area at (104, 130) gives 4 on the left and 30 on top.
  const QRect f = frameGeometry(), g = geometry();
  const QMargins m(g.left() - f.left(), g.top() - f.top(), f.right() - g.right(), f.bottom() - g.bottom());
  // Not framed yet (or never, without a window manager): nothing known to place by.
  if (m.isNull()) return;
  // The frame turned out as assumed, so the window already stands where it should; the margins are
  // only recorded.
  if (m == placedMargins_ || !where_) {
    placing_ = false;
    framed_ = m;
    return;
  }
  // Stored before the move because moving sends events that come back here while placing_ is still
  // set. The inner call then finds equal margins and stops instead of moving the window again.
  placedMargins_ = m;
  PlaceOnScreen(this, where_(f.size().expandedTo(size())));
  // Framed: placed for good (the user may move it where they like from here).
  if (!m.isNull()) {
    placing_ = false;
    framed_ = m;
  }
}

bool TEXIFForm::event(QEvent* e) {
  // The base class handles the event first, so Place works after showEvent and the other handlers
  // have run.
  const bool r = QWidget::event(e);
  if (placing_ && (e->type() == QEvent::Move || e->type() == QEvent::Resize || e->type() == QEvent::Show)) Place();
  return r;
}

// ---- TOptions

namespace {
// Each button's id is its position in items, so the group's checkedId() is the index that the
// settings store.
QGroupBox* RadioGroup(QWidget* parent, const QString& caption, const QStringList& items, QButtonGroup& group) {
  auto* box = new QGroupBox(caption, parent);  // Qt parents own the controls
  auto* lay = new QVBoxLayout(box);
  for (int i = 0; i < items.size(); ++i) {
    auto* b = new QRadioButton(items[i], box);
    group.addButton(b, i);
    lay->addWidget(b);
  }
  return box;
}
}  // namespace

// A single border with only the system menu (no minimise or maximise buttons).
TOptions::TOptions(TViewerApp& app)
    : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      app_(app) {
  setWindowTitle(QStringLiteral("Viewer Options"));
  setFixedSize(182, 431);
  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(6, 6, 6, 6);
  Lock1 = new QCheckBox(QStringLiteral("Lock Control Panel On"), this);
  Lock1->setToolTip(QStringLiteral("Keep this panel visible"));
  // LoadSettings compares the stored value with this starting state. Without a stored value Lock
  // reads as false, which differs, so Lock1Click runs and hides the panel.
  Lock1->setChecked(true);
  lay->addWidget(Lock1);
  DockThumbnails1 = new QCheckBox(QStringLiteral("Undock Thumbnails"), this);
  DockThumbnails1->setToolTip(QStringLiteral("Uncheck to show larger thumbnail window"));
  DockThumbnails1->setChecked(true);
  lay->addWidget(DockThumbnails1);
  UserMaxLevelSetting1 = RadioGroup(
      this, QStringLiteral("New Image Max Level"),
      {QStringLiteral("Level 3"), QStringLiteral("Level 4"), QStringLiteral("Level 5"), QStringLiteral("Max Level +")},
      maxLevel_);
  lay->addWidget(UserMaxLevelSetting1);
  ThumbnailSizes1 = RadioGroup(this, QStringLiteral("Undocked Thumbnail Sizes"),
                               {QStringLiteral("Small"), QStringLiteral("Medium"), QStringLiteral("Large")}, thumbSize_);
  ThumbnailSizes1->setToolTip(QStringLiteral("Select thumbnail size"));
  lay->addWidget(ThumbnailSizes1);
  lay->addWidget(new QLabel(QStringLiteral("Viewer Theme"), this));
  ComboBoxStyles1 = new QComboBox(this);
  ComboBoxStyles1->setToolTip(QStringLiteral("Change theme"));
  ComboBoxStyles1->setMaxVisibleItems(16);
  lay->addWidget(ComboBoxStyles1);
  BrimovaHelp1 = new QPushButton(QStringLiteral("Launch Brimova FAQ in Browser"), this);
  BrimovaHelp1->setToolTip(QStringLiteral("Brimova help"));
  lay->addWidget(BrimovaHelp1);
  // Wide enough for every caption, and for the title beside the title bar's buttons.
  setFixedSize(std::max({182, BrimovaHelp1->sizeHint().width() + 12,
                         fontMetrics().horizontalAdvance(windowTitle()) + 120}),
               431);
  Update1 = new QPushButton(QStringLiteral("Update to Latest Version"), this);
  Update1->hide();
  lay->addStretch(1);
  // These match the defaults in LoadSettings (3 and 0), so an ini file without the two values runs
  // neither handler.
  maxLevel_.button(3)->setChecked(true);
  thumbSize_.button(0)->setChecked(true);

  // Folders, as the main window settles them.
  const TViewerFolders f = ViewerFolders();
  AIniFileName = f.AIniFileName;
  ForceDirectories(f.ALocalAppDataFolder);
  ALocalAppDataFolder = f.ALocalAppDataFolder;
  if (!ForceDirectories(ALocalAppDataFolder))
    app_.Dialogs().Show(this, QStringLiteral("Error Creating Local AppData Folder"),
                        QStringLiteral("An error ocurred creating LocalAppData folder- ") + ALocalAppDataFolder,
                        TMsgDlgType::mtWarning, TMsgDlgButtons::mbOK);
  AUserImagesFolder = f.AUserImagesFolder;
  if (!ForceDirectories(AUserImagesFolder))
    app_.Dialogs().Show(this, QStringLiteral("Error creating User Images Folder"),
                        QStringLiteral("An error ocurred creating User images folder- ") + AUserImagesFolder,
                        TMsgDlgType::mtWarning, TMsgDlgButtons::mbOK);

  // The list must be filled and sorted before LoadSettings, because the saved theme is a position
  // in it.
  QStringList styles = TStyleManager::StyleNames();
  styles.removeAll(QStringLiteral("Windows"));
  styles.sort();
  ComboBoxStyles1->addItems(styles);
  LoadSettings(AIniFileName);

  // Connected after LoadSettings, which runs the handlers itself: toggled also fires when the
  // program sets the box, so Lock1Click would otherwise run twice. The other signals below fire
  // only on the user's actions.
  connect(Lock1, &QCheckBox::toggled, this, [this] { Lock1Click(); });
  connect(&maxLevel_, &QButtonGroup::idClicked, this, [this] { UserMaxLevelSetting1Click(); });
  connect(&thumbSize_, &QButtonGroup::idClicked, this, [this] { ThumbnailSizes1Click(); });
  connect(ComboBoxStyles1, &QComboBox::activated, this, [this] { ComboBoxStyles1Select(); });
  connect(DockThumbnails1, &QCheckBox::clicked, this, [this] { DockThumbnails1Click(); });
  connect(BrimovaHelp1, &QPushButton::clicked, this, [this] { BrimovaHelp1Click(); });
}

// The child controls still exist here, as the base class deletes them later, so their states can
// be read.
TOptions::~TOptions() { SaveSettings(AIniFileName); }

int TOptions::MaxLevelIndex() const { return maxLevel_.checkedId(); }
// Values outside the range go to the nearest end: 7 selects index 3 and -2 selects index 0.
void TOptions::SetMaxLevelIndex(int i) {
  if (QAbstractButton* b = maxLevel_.button(std::clamp(i, 0, 3))) b->setChecked(true);
}
int TOptions::ThumbnailSizeIndex() const { return thumbSize_.checkedId(); }
void TOptions::SetThumbnailSizeIndex(int i) {
  if (QAbstractButton* b = thumbSize_.button(std::clamp(i, 0, 2))) b->setChecked(true);
}

// Any index other than 1 or 2, including the -1 of a group with nothing checked, gives the small
// size.
QSize TOptions::ThumbnailSizeOf(int index) {
  switch (index) {
    case 1: return {400, 266};
    case 2: return {500, 333};
    default: return {300, 200};
  }
}

// Each value is compared with its control before the control is set, and the handlers run only
// after all controls hold their new values, so a handler sees the complete settings.
void TOptions::LoadSettings(const QString& iniFileName) {
  TIniFile ini(iniFileName.toStdString());
  const bool lock = ini.ReadBool("General", "Lock", false);
  const bool lockChanged = lock != Lock1->isChecked();
  Lock1->setChecked(lock);
  // A saved index outside the list (a style that is gone) falls back to the first style.
  int theme = ini.ReadInteger("General", "Theme", 0);
  if (theme < 0 || theme >= ComboBoxStyles1->count()) theme = 0;
  // Setting the index from code does not emit activated, so the style has to be applied
  // explicitly.
  ComboBoxStyles1->setCurrentIndex(theme);
  TStyleManager::SetStyle(ComboBoxStyles1->currentText());
  const int maxLevel = ini.ReadInteger("General", "MaxLevelSetting", 3);
  // Compared after clamping: a stored 9 counts as 3 and is no change if index 3 is already
  // selected.
  const bool maxChanged = std::clamp(maxLevel, 0, 3) != MaxLevelIndex();
  SetMaxLevelIndex(maxLevel);
  const int size = ini.ReadInteger("General", "Thumbnail Size", 0);
  const bool sizeChanged = std::clamp(size, 0, 2) != ThumbnailSizeIndex();
  SetThumbnailSizeIndex(size);
  // Controls whose value changed run their handlers, as clicking them would.
  if (lockChanged) Lock1Click();
  if (maxChanged) UserMaxLevelSetting1Click();
  if (sizeChanged) ThumbnailSizes1Click();
  // The grid gets its size even when the setting did not change, since its handler may not have
  // run above.
  if (TCollectionForm* c = app_.CollectionForm()) {
    const QSize s = ThumbnailSizeOf(ThumbnailSizeIndex());
    c->SetThumbnailSize(s.width(), s.height());
  }
}

void TOptions::SaveSettings(const QString& iniFileName) {
  TIniFile ini(iniFileName.toStdString());
  ini.WriteBool("General", "Lock", Lock1->isChecked());
  // Saved as a position in the sorted list, not as a name, so the same number means the same style
  // only while the list stays the same.
  ini.WriteInteger("General", "Theme", ComboBoxStyles1->currentIndex());
  ini.WriteInteger("General", "MaxLevelSetting", MaxLevelIndex());
  ini.WriteInteger("General", "Thumbnail Size", ThumbnailSizeIndex());
}

void TOptions::Lock1Click() {
  if (TForm1* f = app_.Form1()) f->SetRightPanelVisible(Lock1->isChecked());
}

// Turns the index into the highest level: 0 gives 3, 1 gives 4, 2 and 3 both give 5, and only 3
// turns enhancement on. TProductFetcher::Fetch holds the same mapping, so change both together.
void TOptions::UserMaxLevelSetting1Click() {
  TForm1* f = app_.Form1();
  if (!f) return;
  const int i = MaxLevelIndex();
  f->AUserMaxLevelSetting = i <= 0 ? 3 : (i == 1 ? 4 : 5);
  f->AImageEnhancement = i == 3;
}

// Applies the size to the grid at once, then to the thumbnail worker if the main window has one
// connected.
void TOptions::ThumbnailSizes1Click() {
  const QSize s = ThumbnailSizeOf(ThumbnailSizeIndex());
  TCollectionForm* c = app_.CollectionForm();
  if (c) c->SetThumbnailSize(s.width(), s.height());
  TForm1* f = app_.Form1();
  if (!f || !f->ThumbsConnected()) return;
  TThumbnails& t = f->Thumbs();
  // The worker must not be running while its cell size changes; it starts again at the end, once
  // any old thumbnails are cleared.
  t.StopThumbnailThread();
  t.GridThumbWidth = s.width();
  t.GridThumbHeight = s.height();
  // With no collection open there is nothing to redraw, but the new size is already set for the
  // next one.
  if (!f->Store().ClientDataSet1.Active()) return;
  // Thumbnails already shown are not decoded again: an open grid is rebuilt at the new size.
  if (c && c->isVisible()) c->ImageMView1.Clear();
  t.UpdateThumbnailsFromTheThread();
}

void TOptions::ComboBoxStyles1Select() { TStyleManager::SetStyle(ComboBoxStyles1->currentText()); }

// Moves the thumbnails between the strip and the grid. Which way depends on whether the grid
// window is visible now, not on the check box's state.
void TOptions::DockThumbnails1Click() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // Restores the cursor on each return, including the early ones, so the override cursor cannot be
  // left behind.
  struct CursorBack {
    ~CursorBack() { QApplication::restoreOverrideCursor(); }
  } cursorBack;
  TCollectionForm* c = app_.CollectionForm();
  TForm1* f = app_.Form1();
  if (!c || !f) return;
  if (c->isVisible()) {
    DockThumbnails1->setText(QStringLiteral("Undock Thumbnails"));
    // Read before hiding, because the hide makes the strip take over; the selection is carried
    // across afterwards.
    const int sel = c->ImageMView1.SelectedImage();
    c->hide();  // its hide refills and shows the strip
    f->Collection1View.SetSelectedImage(sel);
    f->Collection1View.Update();
    return;
  }
  DockThumbnails1->setText(QStringLiteral("Dock Thumbnails"));
  f->Collection1->hide();
  f->Collection1View.SetSelectedImage(-1);
  const QSize s = ThumbnailSizeOf(ThumbnailSizeIndex());
  c->SetThumbnailSize(s.width(), s.height());
  // Old thumbnails go before the window appears, so the grid starts empty at the new size.
  c->ImageMView1.Clear();
  // The grid is the view in use once it is shown, so the worker fills it.
  c->show();
  if (f->ThumbsConnected()) {
    f->Thumbs().StopThumbnailThread();
    f->Thumbs().GridThumbWidth = s.width();
    f->Thumbs().GridThumbHeight = s.height();
    f->Thumbs().UpdateThumbnailsFromTheThread();
  }
  c->ImageMView1.SetSelectedImage(-1);
  c->ImageMView1.Update();
  // The options window is shown as well if the main window has it switched on; the grid then takes
  // the focus.
  if (f->Options1->isChecked()) show();
  if (c->Grid1) c->Grid1->setFocus();
}

void TOptions::BrimovaHelp1Click() {
  QDesktopServices::openUrl(QUrl(QStringLiteral("http://www.") + QString::fromStdString(TServiceSettings{}.Domain) +
                                 QStringLiteral("/faq")));
}

// Places the window by the main window's state. On a screen 1920 wide with a panel of 200 and this
// window 250 wide, a frameless or maximised main window gives x = 1920 - 250 - 200 = 1470, below
// the title bar when maximised. A normal window gives x = 1920 - 200 - 32 = 1688. For a minimised
// one, nothing moves.
void TOptions::PlaceBesideMainWindow() {
  TForm1* f = app_.Form1();
  if (!f) return;
  const QScreen* scr = f->screen() ? f->screen() : QGuiApplication::primaryScreen();
  const QRect sg = scr ? scr->geometry() : QRect(0, 0, 1024, 768);
  const int panel = f->RightPanel->width();
  const bool frameless = f->windowFlags() & Qt::FramelessWindowHint;
  if (!f->ADropWindow && frameless) {
    move(sg.left() + sg.width() - width() - panel, sg.top());
  } else if (f->isMaximized()) {
    move(sg.left() + sg.width() - width() - panel, sg.top() + style()->pixelMetric(QStyle::PM_TitleBarHeight));
  } else if (!f->isMinimized()) {
    move(sg.left() + sg.width() - panel - 32, sg.top() + 32);
  }
}

// Runs on each show, so a position the user chose earlier is replaced.
void TOptions::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  PlaceBesideMainWindow();
}

void TOptions::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  TForm1* f = app_.Form1();
  if (!f) return;
  // Keeps the main window's Options1 in step when this window is closed by its own button.
  f->Options1->setChecked(false);
  // The focus goes to the strip only if it can take it; while the grid is in use the strip is
  // hidden.
  if (f->Collection1 && f->Collection1->isVisible() && f->Collection1->isEnabled()) f->Collection1->setFocus();
}

// ---- TMessageForm

TMessageForm::TMessageForm(QWidget* owner)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), owner_(owner) {
  setFixedSize(181, 90);
  Label1 = new QLabel(QStringLiteral("Loading collection..."), this);
  Label1->setAlignment(Qt::AlignCenter);
  Label1->setWordWrap(true);  // a fetch's progress takes two lines
  Label1->setGeometry(0, 0, 181, 90);
}

// The owner is held as a plain pointer, so it must still exist at each call. An owner centred at
// (500, 400) puts the corner of the 181 by 90 window at (410, 355).
void TMessageForm::ShowNow() {
  if (owner_) {
    const QRect o = owner_->frameGeometry();
    move(o.center() - QPoint(width() / 2, height() / 2));
  }
  show();
  raise();
  // Draws the text immediately, so it is visible even if the caller goes on working without
  // returning to the event loop.
  repaint();
}
