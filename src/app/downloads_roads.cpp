#include "app/downloads_roads.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <memory>

#include "app/collections.h"
#include "app/downloads.h"
#include "app/localimages.h"
#include "app/mainwindow.h"
#include "app/thumbnails.h"

namespace {

// The options' "New Image Max Level" index from the window's settings.
int MaxLevelIndex(const TForm1& f) {
  if (f.AImageEnhancement) return 3;
  return std::clamp(f.AUserMaxLevelSetting - 3, 0, 2);
}

bool InSelectedCollection(TForm1& f, const std::string& name) {
  TCollectionsStore& s = f.Store();
  return s.IsImageInCollection(s.SelectedCollection(), name);
}

TFetchHost FetchHost(TForm1& f, TTaskDialogs& dialogs) {
  TFetchHost h;
  h.MainView = &f.ImageView1->View();
  h.MainIO = &f.ImageView1->IO();
  h.Dialogs = &dialogs;
  h.DialogParent = &f;
  h.Fit = [&f] { f.ImageView1->Fit(); };
  // Paints and timers go on while a piece is awaited; no user input is taken meanwhile.
  // The window stays responsive while pieces are awaited (Esc or a close cancels); a second
  // drop or paste is refused while the fetch runs (TForm1::Fetching).
  h.Pump = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); };
  h.Cancel = &f.FetchCancel;
  h.Progress = [&f](const std::string& text) { f.ShowFetchProgress(text); };
  h.DrawLevelIcon = [&f](bool p, int c, int l, bool e, bool g) { f.DrawLevelIcon(p, c, l, e, g); };
  h.DrawLevelIconState = [&f](bool lime, bool red, bool grey) { f.DrawLevelIconState(lime, red, grey); };
  h.AddToCollection = [&f](const std::string& file) { return f.Store().AddToCollection(file); };
  h.IsInSelectedCollection = [&f](const std::string& name) { return InSelectedCollection(f, name); };
  h.UpdateThumbnailsFromTheThread = [&f] {
    if (f.ThumbsConnected()) f.Thumbs().UpdateThumbnailsFromTheThread();
  };
  h.GetEXIFData = [&f](const std::string& file) { f.GetEXIFData(QString::fromStdString(file)); };
  h.SelectedThumbnailHasLevelCode = [&f] { return f.HasLevelCode(f.Collection1View.SelectedImage()); };
  h.SetShareLinkString = [&f](const std::string& s) { f.AShareLinkString = QString::fromStdString(s); };
  h.SetClipboardCanChange = [&f](bool b) { f.AClipboardCanChange = b; };
  h.SetClipboardText = [&f](const std::string& s) { f.SetClipboardText(QString::fromStdString(s)); };
  h.SetZoomStep = [&f](int z) { f.ZoomStep = z; };
  return h;
}

TLocalImagesHost LocalHost(TForm1& f, TTaskDialogs& dialogs) {
  TLocalImagesHost h;
  h.MainView = &f.ImageView1->View();
  h.MainIO = &f.ImageView1->IO();
  h.Dialogs = &dialogs;
  h.DialogParent = &f;
  h.Fit = [&f] { f.ImageView1->Fit(); };
  h.SetZoomStep = [&f](int z) { f.ZoomStep = z; };
  h.BlankView = [&f] { f.ClearView(); };
  h.AddToCollection = [&f](const std::string& file) { return f.Store().AddToCollection(file); };
  h.IsInSelectedCollection = [&f](const std::string& name) { return InSelectedCollection(f, name); };
  h.UpdateThumbnailsFromTheThread = [&f] {
    if (f.ThumbsConnected()) f.Thumbs().UpdateThumbnailsFromTheThread();
  };
  h.GetEXIFData = [&f](const std::string& file) { f.GetEXIFData(QString::fromStdString(file)); };
  h.DrawLevelIcon = [&f](bool p, int c, int l, bool e, bool g) { f.DrawLevelIcon(p, c, l, e, g); };
  h.DrawLevelIconState = [&f](bool lime, bool red, bool grey) { f.DrawLevelIconState(lime, red, grey); };
  h.SetShareLinkString = [&f](const std::string& s) { f.AShareLinkString = QString::fromStdString(s); };
  h.SelectedCollection = [&f] { return f.Store().SelectedCollection(); };
  h.StripFileNames = [&f] {
    std::vector<std::string> names;
    for (int i = 0; i < f.Collection1View.ImageCount(); ++i) names.push_back(f.Collection1View.ImageFileName(i));
    return names;
  };
  h.SelectedThumbnailHasLevelCode = [&f] { return f.HasLevelCode(f.Collection1View.SelectedImage()); };
  h.SetNoDropCursor = [&f] { f.ImageView1->setCursor(Qt::ForbiddenCursor); };
  h.Pump = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); };
  h.Cancel = &f.FetchCancel;
  h.Progress = [&f](const std::string& text) { f.ShowFetchProgress(text); };
  return h;
}

TFetchSettings FetchSettings(TForm1& f) {
  TFetchSettings s;
  s.Service = f.Service;
  s.ImagesFolder = std::filesystem::path(f.AUserImagesFolder.toStdString());
  s.Http.ConnectTo = f.Service.ConnectTo;
  s.MaxLevelIndex = MaxLevelIndex(f);
  s.DuplicateFile = f.ADuplicateFile;
  return s;
}

TLocalImagesSettings LocalSettings(TForm1& f) {
  TLocalImagesSettings s;
  s.Http.ConnectTo = f.Service.ConnectTo;
  s.ImagesFolder = std::filesystem::path(f.AUserImagesFolder.toStdString());
  s.DuplicateFile = f.ADuplicateFile;
  return s;
}

// After a confirmed duplicate drop: the older copies go once the new file is saved.
void Replaced(TForm1& f, const std::filesystem::path& file) {
  if (!file.empty() && f.ADuplicateFile && f.ThumbsConnected()) {
    // The file was written anew over an image already shown: its thumbnail and hint follow.
    f.Thumbs().ForgetThumbnail(file.string());
    f.Thumbs().UpdateThumbnailsFromTheThread();
  }
  if (!file.empty()) f.ReplaceDuplicates(file);
  f.ADuplicateFile = false;  // a later paste must not see this drop's answer
}

}  // namespace

void InstallDownloadRoads(TForm1& form, TTaskDialogs& dialogs) {
  TForm1* f = &form;
  TTaskDialogs* d = &dialogs;
  // A road that ends without a new image (cancelled, refused, failed) leaves no half-built or
  // unreadable image behind: the view shows what it showed before. A cancel also puts the level
  // icon back; a failure keeps the icon the road drew.
  auto product = [f](const TFetchOutcome& out) {
    if (out.End != TFetchEnd::feSaved) f->RestoreViewBeforeFetch(out.End == TFetchEnd::feCancelled);
    Replaced(*f, out.End == TFetchEnd::feSaved ? out.File : std::filesystem::path());
  };
  form.Roads.FetchFromCloud = [f, d, product](const std::string& link) {
    TProductFetcher fetcher(FetchHost(*f, *d), FetchSettings(*f));
    product(fetcher.FetchFromCloud(f->CurrentLink.empty() ? link : f->CurrentLink, f->GatekeeperURL));
  };
  form.Roads.FetchFromWebFolder = [f, d, product](const std::string& link) {
    TProductFetcher fetcher(FetchHost(*f, *d), FetchSettings(*f));
    product(fetcher.FetchFromWebFolder(link));
  };
  form.Roads.FetchWebImage = [f, d](const std::string& protocol, const std::string& link, const std::string& host,
                                    const std::string& image) {
    TLocalImages images(LocalHost(*f, *d), LocalSettings(*f));
    const auto file = images.FetchWebImage(protocol, link, host, image);
    if (!file) f->RestoreViewBeforeFetch(true);
    Replaced(*f, file.value_or(std::filesystem::path()));
  };
  form.Roads.OpenLocalImage = [f, d](const std::string& path) {
    TLocalImages images(LocalHost(*f, *d), LocalSettings(*f));
    const auto file = images.OpenLocalImage(path);
    if (!file) f->RestoreViewBeforeFetch(true);
    Replaced(*f, file.value_or(std::filesystem::path()));
  };
}

void OpenImageFile(TForm1& form, TTaskDialogs& dialogs) {
  TLocalImages images(LocalHost(form, dialogs), LocalSettings(form));
  form.KeepViewBeforeFetch();
  if (images.Open1Click()) form.ForgetViewBeforeFetch();
  else form.RestoreViewBeforeFetch(true);
}
