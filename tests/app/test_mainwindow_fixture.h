#pragma once
// Starts the whole viewer offscreen in a temporary data folder, with scripted dialogs and a fixed
// connection state, and stops it as the program's end does.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/companionforms.h"
#include "app/mainwindow.h"
#include "app/platform/clientdataset.h"
#include "app/startup.h"
#include "imageio/registry.h"
#include "test_support.h"

namespace viewertest {

namespace fs = std::filesystem;

// Runs the event loop until pred holds or 20 s pass.
inline bool ProcessUntil(const std::function<bool()>& pred, int ms = 20000) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

class ViewerFixture : public ::testing::Test {
protected:
  void SetUp() override {
    setenv("HOME", dir_.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    base_ = dir_ / "data" / "Brimova" / "BrimovaViewer";
  }
  void TearDown() override {
    if (app_) Stop();
  }

  void Start(bool connected = false) {
    auto dialogs = std::make_unique<TScriptedDialogs>();
    dialogs_ = dialogs.get();
    auto conn = std::make_unique<TFixedWebConnect>(connected);
    connection_ = conn.get();
    app_ = std::make_unique<TViewerApp>(std::move(dialogs), std::move(conn));
    app_->CreateForms();
    app_->ShowMainForm();
    ASSERT_TRUE(ProcessUntil([&] { return app_->Form1()->DelayedStartDone(); }));
  }

  void Stop() {
    app_->Form1()->close();
    QCoreApplication::processEvents();
    app_.reset();
  }

  TForm1& F() { return *app_->Form1(); }

  void WriteFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  // A store whose collection "General" holds the given files.
  void WriteStore(const std::vector<fs::path>& files) {
    TClientDataSet seed;
    seed.FieldDefs = {TFieldDef{"Collection", 50, "string"}, TFieldDef{"Filename", 254, "string"}};
    seed.CreateDataSet();
    for (const auto& f : files) {
      seed.Append();
      seed.FieldByName("Collection").SetAsString("General");
      seed.FieldByName("Filename").SetAsString(f.string());
      seed.Post();
    }
    fs::create_directories(base_);
    ASSERT_TRUE(seed.SaveToFile(base_ / "Brimova.xml"));
  }

  // Corpus JPEGs copied into the user's image folder; empty when the corpus is missing.
  std::vector<fs::path> CopyCorpusJpegs(const std::vector<std::string>& names) {
    std::vector<fs::path> out;
    const fs::path corpus = fs::path(BRIMOVA_TESTDATA_DIR) / "corpus" / "exif-samples";
    const fs::path images = base_ / "Images" / "nonbrimovadomain";
    fs::create_directories(images);
    for (const auto& n : names) {
      if (!fs::exists(corpus / n)) return {};
      testsupport::CopyWritable(corpus / n, images / n);
      out.push_back(images / n);
    }
    return out;
  }

  testsupport::TempDir dir_;
  fs::path base_;
  TScriptedDialogs* dialogs_ = nullptr;
  TFixedWebConnect* connection_ = nullptr;
  std::unique_ptr<TViewerApp> app_;
};

// A 24-bit test picture: a gradient, so that zoom and scroll positions matter.
inline void FillGradient(TIEBitmap& b, int w, int h) {
  b.Allocate(w, h, ie24RGB);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = b.ScanLine(y);
    for (int x = 0; x < w; ++x) {
      row[3 * x] = uint8_t(x);
      row[3 * x + 1] = uint8_t(y);
      row[3 * x + 2] = uint8_t(x + y);
    }
  }
}

}  // namespace viewertest

// main() and the one QApplication come from main_app.cpp, shared by every test file.
#define VIEWER_TEST_MAIN
