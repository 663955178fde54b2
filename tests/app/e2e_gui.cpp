// The viewer as a user meets it: the real program (BrimovaViewer) on an X server (Xvfb) with a
// window manager (openbox), driven from outside with xdotool and xclip, fetching from the local
// servers of the download tests. Screenshots of each step are kept in the build folder
// (gui_*.png) for people to look at; the checks read the screen, the settings file, the
// collections file and the image folders.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDrag>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "app/downloads.h"
#include "app/platform/clientdataset.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/registry.h"
#include "productgen.h"
#include "test_httpservers.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testservers::TestHttpServer;
using namespace std::chrono_literals;

namespace {

std::string gDisplay;
pid_t gXvfb = 0, gWm = 0;

const fs::path kShots = fs::path(BRIMOVA_BIN_DIR) / "gui_screenshots";

// Starts a program with the given extra environment; its output goes to `log` (or nowhere).
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
            const fs::path& log = {}) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = log.empty() ? open("/dev/null", O_WRONLY) : open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    for (const auto& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  return pid;
}

// Waits for a child to end, keeping this program's own windows alive meanwhile.
bool WaitChild(pid_t pid, int ms, int* status = nullptr) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      if (status) *status = st;
      return true;
    }
    if (qApp) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string Run(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

void Pump(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(5ms);
  }
}

// xdotool commands, run to their end.
void Xdo(const std::string& args) {
  const pid_t p = Spawn({"/bin/sh", "-c", "xdotool " + args});
  WaitChild(p, 20000);
  Pump(150);
}

// The visible window whose title matches, or "" after `ms` (0: looked for once).
std::string FindWindow(const std::string& titleRegex, int ms = 10000) {
  QElapsedTimer t;
  t.start();
  for (bool first = true; first || t.elapsed() < ms; first = false) {
    // The last one listed: a window whose flags change is made anew, with a new id.
    std::istringstream ids(Run("xdotool search --onlyvisible --name '" + titleRegex + "' 2>/dev/null"));
    std::string id, last;
    while (ids >> id)
      if (Run("xwininfo -id " + id + " 2>/dev/null").find("IsViewable") != std::string::npos) last = id;
    if (!last.empty()) return last;
    Pump(100);
  }
  return {};
}

// The client area of a window on the screen (xwininfo's absolute position and size).
QRect ClientRect(const std::string& win) {
  const std::string info = Run("xwininfo -id " + win);
  auto num = [&](const std::string& key) {
    const size_t p = info.find(key);
    return p == std::string::npos ? -1 : std::atoi(info.c_str() + p + key.size());
  };
  return QRect(num("Absolute upper-left X:"), num("Absolute upper-left Y:"), num("Width:"), num("Height:"));
}

// A screenshot of the whole screen, kept as gui_screenshots/<name>.png.
QImage Shot(const std::string& name) {
  fs::create_directories(kShots);
  const fs::path file = kShots / (name + ".png");
  Run("import -window root '" + file.string() + "' 2>/dev/null");
  return QImage(QString::fromStdString(file.string()));
}

// Pixels of the rectangle for which `match` holds.
int CountPixels(const QImage& img, const QRect& r, const std::function<bool(QColor)>& match) {
  int n = 0;
  const QRect in = r.intersected(img.rect());
  for (int y = in.top(); y <= in.bottom(); ++y)
    for (int x = in.left(); x <= in.right(); ++x) n += match(img.pixelColor(x, y)) ? 1 : 0;
  return n;
}

std::string ReadText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// How often `needle` occurs in the file.
int Occurrences(const fs::path& file, const std::string& needle) {
  const std::string t = ReadText(file);
  int n = 0;
  for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
  return n;
}

bool WaitFor(const std::function<bool()>& cond, int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    if (cond()) return true;
    Pump(100);
  }
  return cond();
}

void SetClipboard(const std::string& text) {
  const pid_t p = Spawn({"/bin/sh", "-c", "printf '%s' '" + text + "' | xclip -selection clipboard"});
  WaitChild(p, 5000);  // xclip serves the selection from the background until another owner takes it
  Pump(300);
}

// A small window of this program from which texts and files are dragged onto the viewer (what a
// browser or a file manager does).
class DragSource : public QLabel {
public:
  DragSource() : QLabel(QStringLiteral("drag me")) {
    setWindowTitle(QStringLiteral("gui-drag-source"));
    setAlignment(Qt::AlignCenter);
    resize(120, 60);
    move(10, 10);
  }
  std::string Payload;
  bool IsFile = false;

protected:
  void mousePressEvent(QMouseEvent*) override {
    auto* data = new QMimeData;
    if (IsFile) data->setUrls({QUrl::fromLocalFile(QString::fromStdString(Payload))});
    else {
      data->setText(QString::fromStdString(Payload));
      data->setUrls({QUrl(QString::fromStdString(Payload))});
    }
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    drag->exec(Qt::CopyAction | Qt::LinkAction, Qt::CopyAction);
  }
};

// The viewer, run as a user runs it, with its own home folder.
class Viewer {
public:
  explicit Viewer(const fs::path& home, std::vector<std::string> env = {}) : home_(home) {
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env.push_back("QT_QPA_PLATFORM=xcb");
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    pid_ = Spawn({(fs::path(BRIMOVA_BIN_DIR) / "src" / "app" / "BrimovaViewer").string()}, env, home / "viewer.log");
    shown_ = !FindWindow("^BrimovaViewer- ", 30000).empty();
    Pump(2500);  // the delayed start (which makes the window anew), the panel's first paint
  }
  ~Viewer() {
    if (pid_ > 0 && !WaitChild(pid_, 0)) {
      kill(pid_, SIGKILL);
      WaitChild(pid_, 5000);
    }
  }
  bool Shown() const { return shown_; }
  std::string Window() const { return FindWindow("^BrimovaViewer- ", 5000); }
  QRect Client() const { return ClientRect(Window()); }
  fs::path Data() const { return home_ / "data" / "Brimova" / "BrimovaViewer"; }
  fs::path Images() const { return Data() / "Images"; }
  fs::path Xml() const { return Data() / "Brimova.xml"; }
  fs::path Ini() const { return Data() / "BrimovaViewer.ini"; }
  bool Running() { return pid_ > 0 && !WaitChild(pid_, 0, &status_); }

  // Closes it as a user does (the window manager's close); true when the program ended cleanly.
  bool Close(int ms = 15000) {
    Xdo("windowactivate --sync " + Window() + " key --clearmodifiers alt+F4");
    const bool ended = WaitChild(pid_, ms, &status_);
    if (ended) pid_ = -1;
    return ended && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
  }

  // Waits for the program to end by itself (a close from inside); true when it ended cleanly.
  bool Ended(int ms = 15000) {
    const bool ended = WaitChild(pid_, ms, &status_);
    if (ended) pid_ = -1;
    return ended && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
  }

  // A point of the image view (left of the right panel), in screen coordinates.
  QPoint ViewPoint() const {
    const QRect c = Client();
    return QPoint(c.left() + (c.width() - 244) / 2, c.top() + c.height() / 3);
  }
  // The right panel's rectangle on the screen.
  QRect Panel() const {
    const QRect c = Client();
    return QRect(c.right() - 244 + 1, c.top(), 244, c.height());
  }

  // Clicks an item of the image view's pop-up menu (0 "Paste Image", 1 "Open", ...); the menu
  // opens at the pointer, one item every 22 pixels.
  void MenuItem(int index) {
    const QPoint p = ViewPoint();
    Xdo("mousemove " + std::to_string(p.x()) + " " + std::to_string(p.y()) + " click 3");
    Pump(1200);
    Shot("menu_open");
    Xdo("mousemove " + std::to_string(p.x() + 40) + " " + std::to_string(p.y() + 10 + 22 * index) +
        " sleep 0.3 click 1");
  }

private:
  fs::path home_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool shown_ = false;
};

// A message box of the viewer: waits for it, keeps a screenshot, answers with a key.
bool Answer(const std::string& title, const std::string& key, const std::string& shot) {
  const std::string box = FindWindow("^" + title + "$", 15000);
  if (box.empty()) return false;
  Pump(300);
  Shot(shot);
  // A key that comes before the box has its focus is lost: pressed again until the box goes.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt > 0) {  // a click into the box gives it the focus the window manager withheld
      const QRect r = ClientRect(box);
      Xdo("mousemove " + std::to_string(r.left() + r.width() / 3) + " " + std::to_string(r.top() + 8) + " click 1");
    }
    Xdo("windowactivate --sync " + box + " key " + key);
    if (WaitFor([&] { return Run("xwininfo -id " + box + " 2>/dev/null").find("IsViewable") == std::string::npos; }, 2000))
      break;
  }
  return true;
}

// Drags from `from` to `to` with the left button, in small steps, as a hand does.
void Drag(QPoint from, QPoint to) {
  auto pt = [](QPoint p) { return std::to_string(p.x()) + " " + std::to_string(p.y()); };
  std::string script = "mousemove " + pt(from) + " sleep 0.2 mousedown 1 sleep 0.3";
  for (int i = 1; i <= 8; ++i) script += " mousemove " + pt(from + (to - from) * i / 8) + " sleep 0.15";
  script += " mousemove " + pt(to + QPoint(2, 2)) + " sleep 0.4 mousemove " + pt(to) + " sleep 0.4 mouseup 1";
  Xdo(script);
}

// Drops a text (or a file) from this program's drag source onto a point of the screen.
void DropOn(DragSource& src, const std::string& payload, bool isFile, QPoint target) {
  src.Payload = payload;
  src.IsFile = isFile;
  const QRect s = ClientRect(std::to_string(src.winId()));
  const QPoint from = s.center();
  // xdotool runs alongside: this program's drag loop must go on while the pointer moves.
  auto pt = [](QPoint p) { return std::to_string(p.x()) + " " + std::to_string(p.y()); };
  std::string script = "mousemove " + pt(from) + " sleep 0.3 mousedown 1 sleep 0.3 mousemove " +
                       pt(from + QPoint(15, 15)) + " sleep 0.3";
  for (int i = 1; i <= 6; ++i) script += " mousemove " + pt(from + (target - from) * i / 6) + " sleep 0.2";
  script += " mousemove " + pt(target + QPoint(3, 3)) + " sleep 0.5 mouseup 1";
  const pid_t p = Spawn({"/bin/sh", "-c", "xdotool " + script});
  WaitChild(p, 30000);
  Pump(300);
}

// The pieces of one product, as the service stores them, in a bucket seed.
struct Product {
  testsupport::TempDir dir;
  bool ok = false;
  int width = 0, height = 0;
  Product() {
    const auto file = testsupport::CorpusFile("exif-samples/gps__DSCN0010.jpg");
    TIEBitmap photo;
    if (!fs::exists(file) || !productgen::LoadPhoto(file, photo)) return;
    const productgen::Product p = productgen::MakeProduct(photo, 2);
    if (!productgen::SaveProductFiles(p, dir.path(), "p", 95)) return;
    width = p.base.Width();
    height = p.base.Height();
    const fs::path seed = dir / "seed";
    auto put = [&](const std::string& bucket, const std::string& key, const std::string& piece) {
      fs::create_directories((seed / bucket / key).parent_path());
      fs::copy_file(dir / piece, seed / bucket / key, fs::copy_options::overwrite_existing);
    };
    put("brimova.tn", "alice/sunset.jpg", "p_tn.jpg");
    put("brimova.base", "alice/sunset.jpg", "p.jpg");
    for (int slot = 1; slot <= 4; ++slot)
      put("brimova." + LayerName(slot), "alice/sunset.jpg_" + LayerName(slot), "p_" + productgen::LayerSuffix(slot) + ".jpg");
    ok = true;
  }
};

// A pure colour JPEG of w x h.
void SolidJpeg(const fs::path& file, int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  TIEBitmap bmp(w, h, ie24RGB);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = static_cast<uint8_t*>(bmp.ScanLine(y));
    for (int x = 0; x < w; ++x) {
      row[3 * x] = b;
      row[3 * x + 1] = g;
      row[3 * x + 2] = r;
    }
  }
  fs::create_directories(file.parent_path());
  auto io = TImageIO::CreateFromBitmap(bmp);
  io->SaveToFileJpeg(file);
}

std::string Notes(const fs::path& file) {
  TImageIO io;
  io.ParamsFromFileFormat(file, ioJPEG);
  std::string s;
  for (char16_t c : io.Params().EXIF_XPAuthor) s += char(c);
  return s;
}

bool IsRed(QColor c) { return c.red() > 200 && c.green() < 60 && c.blue() < 60; }
bool IsTrashGrey(QColor c) { return std::abs(c.red() - 180) < 6 && std::abs(c.green() - 185) < 6 && std::abs(c.blue() - 190) < 6; }

// The window manager's frame around a client window (left, right, top, bottom).
QMargins FrameExtents(const std::string& win) {
  const std::string out = Run("xprop -id " + win + " _NET_FRAME_EXTENTS 2>/dev/null");
  int l = 0, r = 0, t = 0, b = 0;
  const size_t eq = out.find('=');
  if (eq == std::string::npos || std::sscanf(out.c_str() + eq + 1, " %d , %d , %d , %d", &l, &r, &t, &b) != 4) return {};
  return QMargins(l, t, r, b);
}

// Where a client window lies in the window manager's stacking order (higher is nearer the top),
// or -1.
int StackingIndex(const std::string& win) {
  const std::string out = Run("xprop -root _NET_CLIENT_LIST_STACKING 2>/dev/null");
  const long want = std::strtol(win.c_str(), nullptr, 0);
  int i = 0;
  for (size_t p = out.find("0x"); p != std::string::npos; p = out.find("0x", p + 2), ++i)
    if (std::strtol(out.c_str() + p, nullptr, 16) == want) return i;
  return -1;
}

// A settings value of the viewer's ini file.
int IniValue(const fs::path& ini, const std::string& section, const std::string& key) {
  const std::string t = ReadText(ini);
  const size_t sec = t.find("[" + section + "]");
  if (sec == std::string::npos) return INT32_MIN;
  const size_t k = t.find("\n" + key + "=", sec);
  const size_t next = t.find("\n[", sec + 1);
  if (k == std::string::npos || (next != std::string::npos && k > next)) return INT32_MIN;
  return std::atoi(t.c_str() + k + key.size() + 2);
}

// The collections file with the given records (collection, file).
void SeedStore(const fs::path& xml, const std::vector<std::pair<std::string, fs::path>>& records) {
  TClientDataSet seed;
  seed.FieldDefs = {TFieldDef{"Collection", 50, "string"}, TFieldDef{"Filename", 254, "string"}};
  seed.CreateDataSet();
  for (const auto& [c, f] : records) {
    seed.Append();
    seed.FieldByName("Collection").SetAsString(c);
    seed.FieldByName("Filename").SetAsString(f.string());
    seed.Post();
  }
  fs::create_directories(xml.parent_path());
  seed.SaveToFile(xml);
}

bool IsBlue(QColor c) { return c.blue() > 200 && c.red() < 60 && c.green() < 60; }

class ViewerOnX : public ::testing::Test {
protected:
  void SetUp() override {
    if (gDisplay.empty()) GTEST_SKIP() << "needs Xvfb, openbox, xdotool, xclip, xwininfo and ImageMagick's import";
    if (!fs::exists(fs::path(BRIMOVA_BIN_DIR) / "src" / "app" / "BrimovaViewer")) GTEST_SKIP() << "viewer not built";
  }
  testsupport::TempDir home_;
};

}  // namespace

// First start: the drop window at half the screen, centred, the whole right panel on screen down
// to "Remove All" and the trash, the level icon drawn; a restart puts the window back to the
// pixel, and a full-screen window comes back full screen.
TEST_F(ViewerOnX, FirstStartPanelAndPlacement) {
  QRect first;
  {
    Viewer v(home_.path());
    ASSERT_TRUE(v.Shown());
    first = v.Client();
    EXPECT_EQ(first.size(), QSize(800, 500));
    EXPECT_NEAR(first.center().x(), 800, 2);
    // The trash can (its grey) lies inside the window, in the panel's lower part. A loaded machine
    // may paint late: wait for it rather than judge the first frame.
    const QRect panel = v.Panel();
    QImage shot;
    WaitFor([&] {
      shot = Shot("first_start");
      return CountPixels(shot, QRect(panel.left(), panel.top() + panel.height() / 2, panel.width(), panel.height() / 2),
                         IsTrashGrey) > 20;
    }, 10000);
    EXPECT_GT(CountPixels(shot, QRect(panel.left(), panel.top() + panel.height() / 2, panel.width(), panel.height() / 2),
                          IsTrashGrey),
              20);
    EXPECT_EQ(CountPixels(shot, QRect(0, first.bottom() + 1, 1600, 1000), IsTrashGrey), 0);
    // The level icon (orange outlines) is drawn in the panel's top part, and its copy, the
    // full-screen toggle, left of the panel: not over the trash and its label.
    auto orange = [](QColor c) { return c.red() > 200 && c.green() > 120 && c.green() < 190 && c.blue() < 60; };
    EXPECT_GT(CountPixels(shot, QRect(panel.left(), panel.top(), panel.width(), 100), orange), 10);
    EXPECT_EQ(CountPixels(shot, QRect(panel.left(), panel.bottom() - 80, panel.width(), 80), orange), 0);
    EXPECT_GT(CountPixels(shot, QRect(panel.left() - 80, panel.bottom() - 80, 80, 80), orange), 10);
    ASSERT_TRUE(v.Close());
  }
  const std::string ini1 = ReadText(home_ / "data" / "Brimova" / "BrimovaViewer" / "BrimovaViewer.ini");
  for (int i = 0; i < 2; ++i) {
    Viewer v(home_.path());
    ASSERT_TRUE(v.Shown());
    EXPECT_EQ(v.Client(), first) << "restart " << i;
    ASSERT_TRUE(v.Close());
  }
  EXPECT_EQ(ReadText(home_ / "data" / "Brimova" / "BrimovaViewer" / "BrimovaViewer.ini").substr(0, 60), ini1.substr(0, 60));

  // Full screen (the title bar's double click maximises), closed, started again.
  {
    Viewer v(home_.path());
    ASSERT_TRUE(v.Shown());
    const QRect c = v.Client();
    Xdo("mousemove " + std::to_string(c.center().x()) + " " + std::to_string(c.top() - 8) + " click --repeat 2 --delay 80 1");
    WaitFor([&] { return ClientRect(FindWindow("^BrimovaViewer- ")) == QRect(0, 0, 1600, 1000); }, 10000);
    const std::string w = FindWindow("^BrimovaViewer- ");
    EXPECT_EQ(ClientRect(w), QRect(0, 0, 1600, 1000));
    ASSERT_TRUE(v.Close());
  }
  {
    Viewer v(home_.path());
    ASSERT_TRUE(v.Shown());
    EXPECT_EQ(v.Client(), QRect(0, 0, 1600, 1000));
    Shot("full_screen_restart");
    ASSERT_TRUE(v.Close());
  }
}

// Fetches against local servers: the storage account comes from the environment; a dropped
// product link is rebuilt, saved and filed; the same link pasted asks before it replaces
// anything; a gatekeeper that never answers leaves the window responsive and Esc cancels.
TEST_F(ViewerOnX, ProductLinksFromTheEnvironmentsStorage) {
  static Product product;
  if (!product.ok) GTEST_SKIP() << "no corpus photo";
  testsupport::TempDir data;
  testservers::S3Server s3(product.dir / "seed", data.path());
  if (!s3.Usable()) GTEST_SKIP() << "the S3-compatible test server is not installed (scripts/install-deps)";
  // The service's host reaches the local gatekeeper through an HTTP proxy, as any other host
  // would through the user's proxy: the program is the one a user runs.
  TestHttpServer gatekeeper;
  std::atomic<bool> stall{false};
  std::vector<std::string> queries;
  std::mutex m;
  gatekeeper.Fallback([&](const TestHttpServer::Request& r, int fd) {
    {
      std::lock_guard<std::mutex> l(m);
      queries.push_back(r.target);
    }
    if (r.target.rfind("http://www.brimova.test/gatekeeper.php?", 0) != 0) {
      TestHttpServer::Respond(fd, 404, "text/plain", "no");
      return;
    }
    if (stall) {
      while (stall && !gatekeeper.stopping()) std::this_thread::sleep_for(10ms);
      return;
    }
    TestHttpServer::Respond(fd, 200, "text/plain", "3");
  });
  gatekeeper.Start();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(gatekeeper.port());
  Viewer v(home_.path(), {"http_proxy=" + proxy, "HTTP_PROXY=" + proxy, "no_proxy=127.0.0.1,localhost",
                          "NO_PROXY=127.0.0.1,localhost", "BRIMOVA_STORAGE_ENDPOINT=" + s3.Endpoint(),
                          "BRIMOVA_STORAGE_REGION=us-east-1", "BRIMOVA_STORAGE_KEY_ID=S3RVER",
                          "BRIMOVA_STORAGE_SECRET=S3RVER"});
  ASSERT_TRUE(v.Shown());
  DragSource src;
  src.show();
  Pump(800);

  const std::string link = "http://www.brimova.test/alice/sunset.jpg";
  const fs::path saved = v.Images() / "alice" / "sunset.jpg";
  DropOn(src, link, false, v.ViewPoint());
  ASSERT_TRUE(WaitFor([&] { return fs::exists(saved) && Occurrences(v.Xml(), "sunset.jpg") == 1; }, 60000))
      << ReadText(home_ / "viewer.log");
  Pump(1000);
  Shot("product_dropped");
  {
    TImageIO io;
    ASSERT_TRUE(io.LoadFromFileJpeg(saved));
    // Rebuilt: larger than its base image (the download tests check the pixels).
    EXPECT_GT(io.IEBitmap()->Width(), product.width);
    EXPECT_GT(io.IEBitmap()->Height(), product.height);
    std::lock_guard<std::mutex> l(m);
    ASSERT_FALSE(queries.empty());
    EXPECT_NE(queries[0].find("&un=alice&image=sunset.jpg"), std::string::npos) << queries[0];
  }

  // The same link pasted: asked first; No leaves the file and its single record as they were.
  const std::string before = ReadText(saved);
  SetClipboard(link);
  v.MenuItem(0);  // "Paste Image"
  ASSERT_TRUE(Answer("Warning", "n", "paste_duplicate_question"));
  Pump(1500);
  EXPECT_EQ(ReadText(saved), before);
  EXPECT_EQ(Occurrences(v.Xml(), "sunset.jpg"), 1);

  // A gatekeeper that takes the request and never answers: the window keeps taking input (the
  // progress shows), Esc cancels, nothing is saved and the window then closes at once.
  stall = true;
  const fs::path other = v.Images() / "alice" / "dawn.jpg";
  DropOn(src, "http://www.brimova.test/alice/dawn.jpg", false, v.ViewPoint());
  Pump(1500);
  Shot("slow_fetch_waiting");
  Xdo("windowactivate --sync " + v.Window() + " key Escape");
  Pump(1500);
  stall = false;
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(Occurrences(v.Xml(), "dawn"), 0);
  QElapsedTimer t;
  t.start();
  EXPECT_TRUE(v.Close(5000));
  EXPECT_LT(t.elapsed(), 5000);
  gatekeeper.Stop();
}

// A local file: opened with "Open", it shows in the strip at once and a second "Open" of it is
// refused; notes go into the collected copy, never into the user's file; a thumbnail dragged to
// another collection and to the trash; a collection dragged to the trash.
TEST_F(ViewerOnX, LocalFileNotesAndDrags) {
  const fs::path mine = home_ / "Pictures" / "red.jpg";
  SolidJpeg(mine, 300, 200, 255, 0, 0);
  const std::string original = ReadText(mine);
  Viewer v(home_.path());
  ASSERT_TRUE(v.Shown());
  SetClipboard("no link here");

  auto open = [&] {
    v.MenuItem(1);  // "Open"
    const std::string dialog = FindWindow("^Open$", 20000);
    ASSERT_FALSE(dialog.empty());
    Pump(1000);
    Xdo("windowactivate --sync " + dialog + " type --delay 20 '" + mine.string() + "'");
    Xdo("key Return");
    Pump(1500);
  };
  open();
  const fs::path copy = v.Images() / "nonbrimovadomain" / "red.jpg";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(copy); }, 10000));
  Pump(1500);
  const QImage shown = Shot("local_file_opened");
  // The red thumbnail is in the strip (the right panel), not only in the view.
  EXPECT_GT(CountPixels(shown, v.Panel(), IsRed), 200);
  EXPECT_EQ(Occurrences(v.Xml(), "red.jpg"), 1);

  open();
  EXPECT_TRUE(Answer("Warning", "Return", "open_duplicate_refused"));
  Pump(800);
  EXPECT_EQ(Occurrences(v.Xml(), "red.jpg"), 1);

  // Notes: the bottom panel's "Details/Edit", typed into "My Notes", saved.
  const QRect c = v.Client();
  Xdo("mousemove " + std::to_string(c.left() + 50) + " " + std::to_string(c.bottom() - 3));
  Pump(1000);
  // The pointer away from the right edge: the right panel is hidden, the bottom panel spans the
  // window; "Details/Edit" lies 180 pixels from its right end.
  Xdo("mousemove " + std::to_string(c.right() - 130) + " " + std::to_string(c.bottom() - 27) + " click 1");
  const std::string details = FindWindow("^Image Details$", 20000);
  ASSERT_FALSE(details.empty());
  Pump(500);
  const QRect d = ClientRect(details);
  EXPECT_TRUE(QRect(0, 0, 1600, 1000).contains(d)) << "details window off the screen";
  Xdo("windowactivate --sync " + details + " type --delay 20 'seen in May'");
  Shot("notes_typed");
  Xdo("key Tab space");
  ASSERT_TRUE(Answer("Notes Saved", "Return", "notes_saved"));
  EXPECT_EQ(ReadText(mine), original) << "the user's own file was changed";
  EXPECT_EQ(Notes(copy), "seen in May");

  // A second collection "Trips" (made with "New Collection"; it becomes the selected one).
  const QRect panel = v.Panel();
  // The right edge opens the right panel; the pointer then stays on it.
  Xdo("mousemove " + std::to_string(c.right() - 4) + " " + std::to_string(c.center().y()) + " sleep 0.5 mousemove " +
      std::to_string(panel.left() + 110) + " " + std::to_string(c.top() + 110) + " sleep 0.3 click 1");
  const std::string input = FindWindow(".*[Cc]ollection.*", 10000);
  Pump(500);
  Xdo("type --delay 20 Trips");
  Xdo("key Return");
  Pump(1500);
  Shot("collection_made");
  ASSERT_EQ(Occurrences(v.Xml(), "Trips"), 1);
  // Back to "General": its first row.
  const QPoint generalRow(panel.left() + 60, c.top() + 130 + 22 + 10);
  const QPoint tripsRow = generalRow + QPoint(0, 15);
  Xdo("mousemove " + std::to_string(generalRow.x()) + " " + std::to_string(generalRow.y()) + " click 1");
  Pump(2500);
  Shot("general_selected");
  // The strip's first thumbnail dragged onto "Trips": asked, Yes.
  const int imagesTop = 130 + 160 + 6;
  const QPoint thumb(panel.left() + 12 + 10 + 100, c.top() + imagesTop + 22 + 40);
  Drag(thumb, tripsRow);
  ASSERT_TRUE(Answer("Add Images", "y", "thumbnail_to_collection"));
  Pump(1500);
  EXPECT_EQ(Occurrences(v.Xml(), "red.jpg"), 2);
  // The thumbnail dragged onto the trash: removed from "General" (asked, Yes).
  const QRect trashArea(panel.left() + 12 + 123, c.top() + 130, 100, c.height() - 130);
  const QImage before = Shot("before_trash");
  QPoint trash;
  {
    int n = 0, sx = 0, sy = 0;
    for (int y = trashArea.top(); y <= trashArea.bottom(); ++y)
      for (int x = trashArea.left(); x <= trashArea.right(); ++x)
        if (IsTrashGrey(before.pixelColor(x, y))) ++n, sx += x, sy += y;
    ASSERT_GT(n, 0) << "no trash can on the screen";
    trash = QPoint(sx / n, sy / n);
  }
  Drag(thumb, trash);
  ASSERT_TRUE(Answer("Remove Image", "y", "thumbnail_to_trash"));
  Pump(1500);
  EXPECT_EQ(Occurrences(v.Xml(), "red.jpg"), 1);
  // "Trips" dragged onto the trash: the collection goes (asked, Yes).
  Xdo("mousemove " + std::to_string(tripsRow.x()) + " " + std::to_string(tripsRow.y()) + " click 1");
  Pump(1500);
  Drag(tripsRow, trash);
  ASSERT_TRUE(Answer("Delete Trips Collection\\?", "y", "collection_to_trash"));
  Pump(1500);
  ASSERT_TRUE(v.Close());
  EXPECT_EQ(Occurrences(v.Xml(), "Trips"), 0);
  EXPECT_EQ(ReadText(mine), original);
}

// Full screen left with the panel's own X comes back on the next start as a visible full-screen
// window; "Shrink to Drop Window" then gives the drop window's rectangle to the pixel, however
// often full screen was closed. A saved minimised state starts as the drop window.
TEST_F(ViewerOnX, FullScreenClosedFromThePanelComesBackVisible) {
  const fs::path ini = home_ / "data" / "Brimova" / "BrimovaViewer" / "BrimovaViewer.ini";
  const QRect screen(0, 0, 1600, 1000);
  QRect drop;
  {
    Viewer v(home_.path());
    ASSERT_TRUE(v.Shown());
    drop = v.Client();
    ASSERT_TRUE(v.Close());
  }
  const int left = IniValue(ini, "Window", "Left"), top = IniValue(ini, "Window", "Top");
  // The panel's buttons: the right edge opens the panel, the X and the shrink button sit in its
  // top row.
  auto panelButton = [](Viewer& v, int x) {
    const QRect c = v.Client();
    Xdo("mousemove " + std::to_string(c.right() - 3) + " " + std::to_string(c.center().y()) + " sleep 0.4 mousemove " +
        std::to_string(c.right() - 244 + 1 + x) + " " + std::to_string(c.top() + 20) + " sleep 0.3 click 1");
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Viewer v(home_.path());
    ASSERT_TRUE(v.Shown()) << "no window shown";
    if (round == 0) {
      const QRect c = v.Client();
      Xdo("mousemove " + std::to_string(c.center().x()) + " " + std::to_string(c.top() - 8) + " click --repeat 2 --delay 80 1");
    }
    ASSERT_TRUE(WaitFor([&] { return ClientRect(FindWindow("^BrimovaViewer- ")) == screen; }, 10000));
    const QImage shot = Shot(round == 0 ? "full_screen_entered" : "full_screen_after_panel_close");
    // Shown, not a black screen: the view and the toggle are painted.
    EXPECT_GT(CountPixels(shot, screen, [](QColor c) { return c.rgb() != qRgb(0, 0, 0); }), 100000);
    panelButton(v, 214);  // "Exit to windows"
    ASSERT_TRUE(v.Ended()) << "the panel's X did not end the program";
    EXPECT_EQ(IniValue(ini, "Window", "State"), 2);
    EXPECT_EQ(IniValue(ini, "Window", "Left"), left) << "the drop window moved";
    EXPECT_EQ(IniValue(ini, "Window", "Top"), top) << "the drop window moved";
  }
  {
    Viewer v(home_.path());
    ASSERT_TRUE(v.Shown());
    ASSERT_TRUE(WaitFor([&] { return v.Client() == screen; }, 10000));
    panelButton(v, 189);  // "Shrink to Drop Window"
    EXPECT_TRUE(WaitFor([&] { return v.Client() == drop; }, 10000)) << "drop window at " << v.Client().x() << ","
                                                                   << v.Client().y();
    Shot("drop_window_after_full_screen");
    ASSERT_TRUE(v.Close());
  }
  EXPECT_EQ(IniValue(ini, "Window", "State"), 0);
  EXPECT_EQ(IniValue(ini, "Window", "Left"), left);
  EXPECT_EQ(IniValue(ini, "Window", "Top"), top);

  // Minimised when it was closed (from a taskbar): started as the drop window, in sight.
  std::string text = ReadText(ini);
  text.replace(text.find("State=0"), 7, "State=1");
  std::ofstream(ini, std::ios::binary) << text;
  {
    Viewer v(home_.path());
    ASSERT_TRUE(v.Shown()) << "a minimised start shows nothing";
    EXPECT_EQ(v.Client(), drop);
    Shot("minimised_state_restart");
    ASSERT_TRUE(v.Close());
  }
}

// With no collection highlighted (a click beside the names), "Remove All" and "Open" ask for one
// and change nothing; highlighted again, "Open" refuses a file no reader can read and takes a
// good one. The New Collection window shows its whole title; the details window lies wholly on
// the screen and stays above the always-on-top main window. Nothing is printed at start, not
// even for a damaged camera file in the collection.
TEST_F(ViewerOnX, CollectionsOpenAndDetailsAsAUserMeetsThem) {
  const fs::path images = home_ / "data" / "Brimova" / "BrimovaViewer" / "Images" / "nonbrimovadomain";
  const fs::path blue = images / "blue.jpg";
  SolidJpeg(blue, 300, 200, 0, 0, 255);
  std::vector<std::pair<std::string, fs::path>> records{{"General", blue}};
  // A camera file cut short (its image data ends early), collected before such files were refused.
  const fs::path raw = testsupport::CorpusFile("exiftool-samples/Nikon.nef");
  if (fs::exists(raw)) {
    fs::copy_file(raw, images / "cut.nef");
    records.push_back({"General", images / "cut.nef"});
  }
  SeedStore(home_ / "data" / "Brimova" / "BrimovaViewer" / "Brimova.xml", records);
  const fs::path red = home_ / "Pictures" / "red.jpg";
  SolidJpeg(red, 300, 200, 255, 0, 0);
  const fs::path junk = home_ / "Pictures" / "junk.jpg";
  std::ofstream(junk, std::ios::binary) << "not an image at all";

  Viewer v(home_.path());
  ASSERT_TRUE(v.Shown());
  const QRect c = v.Client(), panel = v.Panel();
  ASSERT_TRUE(WaitFor([&] { return CountPixels(Shot("collection_loaded"), panel, IsBlue) > 200; }, 15000));
  const std::string log = ReadText(home_ / "viewer.log");
  EXPECT_EQ(log.find("data corrupted"), std::string::npos) << log;
  EXPECT_EQ(log.find("unknown file"), std::string::npos) << log;

  // A click below the names: nothing highlighted, so nothing selected.
  const QPoint generalRow(panel.left() + 60, c.top() + 130 + 22 + 10);
  Xdo("mousemove " + std::to_string(generalRow.x()) + " " + std::to_string(generalRow.y() + 70) + " click 1");
  Shot("collection_unhighlighted");
  // "Remove All" (left of the trash, at the foot of the panel) asks for a collection.
  const QRect trashArea(panel.left() + 12 + 123, c.top() + 130, 100, c.height() - 130);
  QPoint trash;
  {
    const QImage shot = Shot("before_remove_all");
    int n = 0, sx = 0, sy = 0;
    for (int y = trashArea.top(); y <= trashArea.bottom(); ++y)
      for (int x = trashArea.left(); x <= trashArea.right(); ++x)
        if (IsTrashGrey(shot.pixelColor(x, y))) ++n, sx += x, sy += y;
    ASSERT_GT(n, 0) << "no trash can on the screen";
    trash = QPoint(sx / n, sy / n);
  }
  Xdo("mousemove " + std::to_string(panel.left() + 12 + 22 + 50) + " " + std::to_string(trash.y()) + " click 1");
  EXPECT_TRUE(Answer("Select A Collection", "Return", "remove_all_without_collection"));
  WaitFor([&] { return FindWindow("^Select A Collection$", 0).empty(); }, 5000);
  EXPECT_TRUE(fs::exists(blue));
  EXPECT_EQ(Occurrences(v.Xml(), "blue.jpg"), 1);

  SetClipboard("no link here");
  auto open = [&](const fs::path& file) {
    v.MenuItem(1);  // "Open"
    const std::string dialog = FindWindow("^Open$", 20000);
    ASSERT_FALSE(dialog.empty());
    // Keys typed before the dialog has its focus are lost: typed again until it closes.
    for (int attempt = 0; attempt < 4 && !FindWindow("^Open$", 0).empty(); ++attempt) {
      Xdo("windowactivate --sync " + dialog + " key --clearmodifiers ctrl+a type --delay 10 '" + file.string() + "'");
      Xdo("key Return");
      WaitFor([&] { return FindWindow("^Open$", 0).empty(); }, 2000);
    }
  };
  // Without a collection "Open" refuses before its dialog.
  v.MenuItem(1);  // "Open"
  EXPECT_TRUE(Answer("Collection Not Selected", "Return", "open_without_collection"));
  EXPECT_TRUE(FindWindow("^Open$", 2000).empty());
  const fs::path redCopy = images / "red.jpg";
  EXPECT_FALSE(fs::exists(redCopy));

  // "General" highlighted again (the right edge opens the panel first): the dialog starts in the
  // pictures folder (the names are typed without one), an unreadable file is refused with a
  // message, a good one is collected.
  Xdo("mousemove " + std::to_string(c.right() - 4) + " " + std::to_string(c.center().y()) + " sleep 0.4 mousemove " +
      std::to_string(generalRow.x()) + " " + std::to_string(generalRow.y()) + " sleep 0.2 click 1");
  Shot("collection_highlighted_again");
  open(junk.filename());
  EXPECT_TRUE(Answer("Warning", "Return", "open_unreadable"));
  open(red.filename());
  ASSERT_TRUE(WaitFor([&] { return fs::exists(redCopy) && Occurrences(v.Xml(), "red.jpg") == 1; }, 15000));
  EXPECT_FALSE(fs::exists(images / "junk.jpg"));
  EXPECT_EQ(Occurrences(v.Xml(), "junk.jpg"), 0);

  // "New Collection": its window wide enough for the whole title.
  Xdo("mousemove " + std::to_string(c.right() - 4) + " " + std::to_string(c.center().y()) + " sleep 0.4 mousemove " +
      std::to_string(panel.left() + 110) + " " + std::to_string(c.top() + 110) + " sleep 0.3 click 1");
  const std::string input = FindWindow("^New Collection$", 10000);
  ASSERT_FALSE(input.empty());
  Shot("new_collection_title");
  EXPECT_GE(ClientRect(input).width(), 300);
  Xdo("windowactivate --sync " + input + " key Escape");

  // "Details/Edit" of the bottom panel: the whole window, frame included, on the screen.
  Xdo("mousemove " + std::to_string(c.left() + 50) + " " + std::to_string(c.bottom() - 3) + " sleep 0.5 mousemove " +
      std::to_string(c.right() - 130) + " " + std::to_string(c.bottom() - 27) + " sleep 0.3 click 1");
  const std::string details = FindWindow("^Image Details$", 20000);
  ASSERT_FALSE(details.empty());
  QRect outer;
  ASSERT_TRUE(WaitFor([&] {
    const QMargins m = FrameExtents(details);
    outer = ClientRect(details).marginsAdded(m);
    return !m.isNull() && QRect(0, 0, 1600, 1000).contains(outer);
  }, 10000)) << "details window at " << outer.x() << "," << outer.y() << " " << outer.width() << "x" << outer.height();
  // A click on the main window raises it; the details window stays above it.
  const std::string main = v.Window();
  Xdo("mousemove " + std::to_string(c.left() + 40) + " " + std::to_string(c.top() + 40) + " click 1");
  EXPECT_TRUE(WaitFor([&] { return StackingIndex(details) > StackingIndex(main) && StackingIndex(main) >= 0; }, 5000));
  Shot("details_above_main_window");
  ASSERT_TRUE(v.Close());
  EXPECT_EQ(ReadText(home_ / "viewer.log").find("data corrupted"), std::string::npos);
}

// A transparent PNG is drawn over the view's background; Esc during a slow product download
// puts back the image that was in view; a refused web image leaves it too.
TEST_F(ViewerOnX, ViewKeepsItsImageThroughCancelAndRefusal) {
  static Product product;
  if (!product.ok) GTEST_SKIP() << "no corpus photo";
  if (!testsupport::HaveTool("convert")) GTEST_SKIP() << "ImageMagick makes the transparent PNG";
  // Left 200 columns half-transparent red, right 100 fully transparent.
  const fs::path png = home_ / "Pictures" / "glass.png";
  fs::create_directories(png.parent_path());
  ASSERT_EQ(testsupport::Run("convert -size 200x150 xc:'rgba(255,0,0,0.5)' -size 100x150 xc:'rgba(0,0,255,0)' "
                             "+append PNG32:" + testsupport::Quote(png.string())).exitCode, 0);
  SolidJpeg(home_ / "tiny.jpg", 150, 150, 0, 255, 0);  // under 200 pixels both ways: refused
  const std::string tinyJpeg = ReadText(home_ / "tiny.jpg");

  std::atomic<bool> stall{true}, stalled{false}, tinyServed{false};
  TestHttpServer server;
  server.Fallback([&](const TestHttpServer::Request& r, int fd) {
    if (r.target.rfind("http://www.brimova.test/gatekeeper.php?", 0) == 0) return TestHttpServer::Respond(fd, 200, "text/plain", "3");
    if (r.target.ends_with("/tiny.jpg")) {  // directly or through the proxy
      TestHttpServer::Respond(fd, 200, "image/jpeg", tinyJpeg);
      tinyServed = true;
      return;
    }
    // The buckets, path style: /bucket/key. The second level's first layer never comes.
    if (r.target.size() > 3 && r.target.ends_with("_2h")) {
      stalled = true;
      while (stall && !server.stopping()) std::this_thread::sleep_for(10ms);
      return;
    }
    const fs::path f = product.dir / "seed" / r.target.substr(1);
    if (r.target.find("..") == std::string::npos && fs::is_regular_file(f))
      return TestHttpServer::Respond(fd, 200, "application/octet-stream", ReadText(f));
    TestHttpServer::Respond(fd, 404, "text/plain", "no");
  });
  server.Start();
  const std::string local = "http://127.0.0.1:" + std::to_string(server.port());
  Viewer v(home_.path(), {"http_proxy=" + local, "HTTP_PROXY=" + local, "no_proxy=127.0.0.1,localhost",
                          "NO_PROXY=127.0.0.1,localhost", "BRIMOVA_STORAGE_ENDPOINT=" + local,
                          "BRIMOVA_STORAGE_REGION=us-east-1", "BRIMOVA_STORAGE_KEY_ID=K", "BRIMOVA_STORAGE_SECRET=S"});
  ASSERT_TRUE(v.Shown());
  DragSource src;
  src.show();
  Pump(500);
  const QRect c = v.Client();

  // The PNG dropped as a file: fitted (2.67 x), 50 rows of background above and below it.
  DropOn(src, png.string(), true, v.ViewPoint());
  const QPoint redAt(c.left() + 200, c.center().y()), clearAt(c.left() + 700, c.center().y());
  const QPoint bgAt(c.left() + 400, c.top() + 20);
  auto composite = [&](const QImage& shot) {
    const QColor bg = shot.pixelColor(bgAt), r = shot.pixelColor(redAt), clear = shot.pixelColor(clearAt);
    auto near = [](int a, int b) { return std::abs(a - b) <= 4; };
    return near(r.red(), (255 * 128 + bg.red() * 127) / 255) && near(r.green(), bg.green() * 127 / 255) &&
           near(r.blue(), bg.blue() * 127 / 255) && clear.rgb() == bg.rgb() && bg.rgb() != qRgb(255, 0, 0);
  };
  QImage shot;
  EXPECT_TRUE(WaitFor([&] { return composite(shot = Shot("transparent_png")); }, 15000))
      << "background " << shot.pixelColor(bgAt).name().toStdString() << ", red half "
      << shot.pixelColor(redAt).name().toStdString() << ", clear part " << shot.pixelColor(clearAt).name().toStdString();
  ASSERT_TRUE(WaitFor([&] { return Occurrences(v.Xml(), "glass.png") == 1; }, 5000));
  const QRect view(c.left(), c.top() + 60, c.width() - 250, c.height() - 120);
  const QImage before = Shot("before_fetch").copy(view);

  // A product link whose second level never arrives: the rebuilt first level is in view; Esc.
  DropOn(src, "http://www.brimova.test/alice/sunset.jpg", false, v.ViewPoint());
  ASSERT_TRUE(WaitFor([&] { return stalled.load(); }, 30000)) << ReadText(home_ / "viewer.log");
  EXPECT_TRUE(WaitFor([&] { return Shot("fetch_half_built").copy(view) != before; }, 10000));
  Xdo("windowactivate --sync " + v.Window() + " key Escape");
  EXPECT_TRUE(WaitFor([&] { return Shot("fetch_cancelled").copy(view) == before; }, 10000))
      << "the half-built image stayed in view";
  stall = false;
  EXPECT_EQ(Occurrences(v.Xml(), "sunset"), 0);

  // A web image too small to keep. The download notice may still be up when the image has been
  // served; once it is gone the view must be as before, and stay so.
  DropOn(src, local + "/web/tiny.jpg", false, v.ViewPoint());
  ASSERT_TRUE(WaitFor([&] { return tinyServed.load(); }, 15000)) << ReadText(home_ / "viewer.log");
  EXPECT_TRUE(WaitFor([&] { return Shot("web_image_refused").copy(view) == before; }, 15000))
      << "the refused web image cleared the view";
  EXPECT_FALSE(WaitFor([&] { return Shot("web_image_refused_later").copy(view) != before; }, 1000))
      << "the refused web image changed the view";
  EXPECT_EQ(Occurrences(v.Xml(), "tiny"), 0);
  ASSERT_TRUE(v.Close());
  server.Stop();
}

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
  const bool tools = testsupport::HaveTool("Xvfb") && testsupport::HaveTool("openbox") &&
                     testsupport::HaveTool("xdotool") && testsupport::HaveTool("xclip") &&
                     testsupport::HaveTool("xwininfo") && testsupport::HaveTool("import");
  if (!listing && tools) {
    int fds[2];
    if (pipe(fds) == 0) {
      gXvfb = fork();
      if (gXvfb == 0) {
        close(fds[0]);
        if (fds[1] != 3) {
          dup2(fds[1], 3);
          close(fds[1]);
        }
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
      }
      close(fds[1]);
      std::string number;
      char ch;
      while (read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
      close(fds[0]);
      if (!number.empty()) gDisplay = ":" + number;
    }
  }
  if (!gDisplay.empty()) {
    setenv("DISPLAY", gDisplay.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    gWm = Spawn({"openbox"});
    std::this_thread::sleep_for(1500ms);
  } else {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  ImageIOInitialize();
  int rc = 0;
  {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    rc = RUN_ALL_TESTS();
  }
  ImageIOFinalize();
  for (pid_t p : {gWm, gXvfb})
    if (p > 0) {
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
  return rc;
}

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\nleak:libfontconfig.so\nleak:libX11.so\nleak:libxcb\n";
}
