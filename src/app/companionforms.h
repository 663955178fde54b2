#pragma once
// The main window's companion windows, created at start-up after it: the thumbnail window, the
// image details window, the options window and the small "Loading collection..." window.
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QWidget>
#include <functional>
#include <memory>

#include "app/folders.h"
#include "app/platform/windowplacement.h"
#include "platform/view.h"

class TViewerApp;
class TThumbnailView;
struct TImageDetails;

// The undocked thumbnail window ("Images"): a larger grid of the selected collection.
class TCollectionForm : public QWidget {
  Q_OBJECT
public:
  explicit TCollectionForm(TViewerApp& app);
  ~TCollectionForm() override;

  QString AIniFileName;
  // The grid's model and its widget.
  TImageMView ImageMView1;
  TThumbnailView* Grid1 = nullptr;
  int ThumbWidth = 300, ThumbHeight = 200;
  void SetThumbnailSize(int w, int h);
  // The main window is going: the grid must no longer call into it.
  void DetachCallbacks();

protected:
  void hideEvent(QHideEvent* e) override;

private:
  TViewerApp& app_;
  TPJWdwState placement_;
};

// "Image Details".
class TEXIFForm : public QWidget {
  Q_OBJECT
public:
  explicit TEXIFForm(TViewerApp& app);

  QLineEdit* InfoImage1 = nullptr;    // Title
  QLineEdit* InfoCreator1 = nullptr;  // Artist/Photographer
  QLineEdit* WebsiteLink1 = nullptr;  // Copyright
  QPlainTextEdit* InfoMisc1 = nullptr;   // Image Description
  QPlainTextEdit* InfoNotes1 = nullptr;  // My Notes (editable)
  QPushButton* Save1 = nullptr;
  QPushButton* Undo1 = nullptr;

  void ClearTexts();
  void ShowDetails(const TImageDetails& d);
  void InfoNotes1Change();
  void Undo1Click();
  void Save1Click();
  // The window was placed (before it was shown) for a frame of `assumed` margins: once the window
  // manager has framed it otherwise, its frame is put again where `where` says (given the
  // frame's size), on the screen.
  void PlaceFrame(std::function<QPoint(QSize frame)> where, QMargins assumed);
  // The window manager's frame around it when it was last framed (empty before that).
  QMargins LastFrameMargins() const { return framed_; }

protected:
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  bool event(QEvent* e) override;

private:
  void Place();
  bool filling_ = false;
  TViewerApp& app_;
  std::function<QPoint(QSize)> where_;
  QMargins placedMargins_, framed_;
  bool placing_ = false;
};

// "Viewer Options": style, side panel lock, highest level, thumbnail size. Reads the "General"
// section when created and writes it back when destroyed.
class TOptions : public QWidget {
  Q_OBJECT
public:
  explicit TOptions(TViewerApp& app);
  ~TOptions() override;

  QString AIniFileName, ALocalAppDataFolder, AUserImagesFolder;

  QCheckBox* Lock1 = nullptr;
  QCheckBox* DockThumbnails1 = nullptr;
  QPushButton* BrimovaHelp1 = nullptr;
  QPushButton* Update1 = nullptr;  // never shown
  QComboBox* ComboBoxStyles1 = nullptr;
  QGroupBox* UserMaxLevelSetting1 = nullptr;
  QGroupBox* ThumbnailSizes1 = nullptr;

  int MaxLevelIndex() const;
  void SetMaxLevelIndex(int i);
  int ThumbnailSizeIndex() const;
  void SetThumbnailSizeIndex(int i);

  void LoadSettings(const QString& iniFileName);
  void SaveSettings(const QString& iniFileName);

  void Lock1Click();
  void UserMaxLevelSetting1Click();
  void ThumbnailSizes1Click();
  void ComboBoxStyles1Select();
  void DockThumbnails1Click();
  void BrimovaHelp1Click();
  // Placement beside the main window's right panel, by the main window's state.
  void PlaceBesideMainWindow();

  // Pixel size of a thumbnail size index (0 small, 1 medium, 2 large).
  static QSize ThumbnailSizeOf(int index);

protected:
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;

private:
  TViewerApp& app_;
  QButtonGroup maxLevel_, thumbSize_;
};

// A borderless stay-on-top notice shown while the collections load.
class TMessageForm : public QWidget {
  Q_OBJECT
public:
  explicit TMessageForm(QWidget* owner);
  QLabel* Label1 = nullptr;
  // Centred on the owner, then shown and painted at once.
  void ShowNow();

private:
  QWidget* owner_;
};
