#include "app/startup.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <cstdio>
#include <stdexcept>

#include "app/companionforms.h"
#include "app/downloads_roads.h"
#include "app/mainwindow.h"
#include "app/platform/styles.h"
#include "imageio/registry.h"

TViewerApp::TViewerApp(std::unique_ptr<TTaskDialogs> dialogs, std::unique_ptr<TWebConnect> connection)
    : dialogs_(dialogs ? std::move(dialogs) : std::make_unique<TMessageBoxDialogs>()),
      connection_(connection ? std::move(connection) : std::make_unique<TSystemWebConnect>()) {}

TViewerApp::~TViewerApp() { DestroyForms(); }

void TViewerApp::CreateForms() {
  TStyleManager::TrySetStyle(QStringLiteral("Amakrits"));
  QApplication::setApplicationName(kApplicationTitle);
  form1_ = std::make_unique<TForm1>(*this);
  // The roads a drop or paste takes, and "Open".
  InstallDownloadRoads(*form1_, *dialogs_);
  QObject::connect(form1_->Open1, &QAction::triggered, form1_.get(), [this] {
    if (!form1_->Fetching) OpenImageFile(*form1_, *dialogs_);
  });
  collectionForm_ = std::make_unique<TCollectionForm>(*this);
  form1_->ConnectCompanions();
  exifForm_ = std::make_unique<TEXIFForm>(*this);
  options_ = std::make_unique<TOptions>(*this);
  messageForm_ = std::make_unique<TMessageForm>(form1_.get());
}

void TViewerApp::ShowMainForm() {
  if (form1_) form1_->show();
}

void TViewerApp::DestroyForms() {
  form1_.reset();
  messageForm_.reset();
  options_.reset();
  exifForm_.reset();
  collectionForm_.reset();
}

int RunViewer(int argc, char** argv) {
  // The image formats, before any window loads a file; undone when the program ends.
  ImageIOInitialize();
  struct IOFinalize {
    ~IOFinalize() { ImageIOFinalize(); }
  } ioFinalize;
  QApplication app(argc, argv);
  // The main window's close ends the program; the companion windows are closed with it.
  QApplication::setQuitOnLastWindowClosed(false);
  TViewerApp viewer;
  try {
    viewer.CreateForms();
  } catch (const std::exception& e) {
    viewer.Dialogs().Show(nullptr, kApplicationTitle, QString::fromUtf8(e.what()), TMsgDlgType::mtError,
                          TMsgDlgButtons::mbOK);
    return 1;
  }
  viewer.ShowMainForm();
  // Closing the main window ends the message loop even while other windows are open.
  struct CloseWatcher : QObject {
    TForm1* form = nullptr;
    bool eventFilter(QObject* o, QEvent* e) override {
      // A close during a fetch only cancels it; the window closes itself once the fetch ended.
      if (e->type() == QEvent::Close && !(form && form->Fetching)) QTimer::singleShot(0, qApp, &QApplication::quit);
      return QObject::eventFilter(o, e);
    }
  };
  CloseWatcher watcher;
  watcher.form = viewer.Form1();
  viewer.Form1()->installEventFilter(&watcher);
  const int rc = app.exec();
  viewer.DestroyForms();
  return rc;
}
