// Worker-thread mode of TImageIO: queueing, order, waiting, aborting, pausing, destruction and
// the messages posted to a view.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "imageio/imageio.h"
#include "imageio/params.h"
#include "platform/exceptions.h"
#include "platform/streams.h"
#include "platform/view.h"
#include "test_support.h"

using testsupport::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A test format: "TSA1", width, height, behaviour byte, then nothing (the pixels are made up).
constexpr int kTsa = 4097;
enum Behaviour : uint8_t { bNormal, bThrow, bBlock, bUntilAborted };

// What the reader saw, shared with the test thread.
struct Journal {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> loaded;  // file names in the order the reader finished them
  std::vector<std::thread::id> threads;
  bool released = false;  // lets bBlock readers go on
  int blocked = 0;        // bBlock readers waiting

  void Reset() {
    std::lock_guard<std::mutex> l(m);
    loaded.clear();
    threads.clear();
    released = false;
    blocked = 0;
  }
  void Release() {
    std::lock_guard<std::mutex> l(m);
    released = true;
    cv.notify_all();
  }
  bool WaitBlocked(int n) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, 10s, [&] { return blocked >= n; });
  }
  std::vector<std::string> Loaded() {
    std::lock_guard<std::mutex> l(m);
    return loaded;
  }
};
Journal gJournal;

void ReadTsa(TStream& s, TIEBitmap& bmp, TIOParamsVals& p, TProgressRec& pr, bool) {
  uint8_t h[7] = {};
  if (s.Read(h, 7) != 7 || std::memcmp(h, "TSA1", 4) != 0) {
    pr.Aborting = true;
    return;
  }
  {
    std::lock_guard<std::mutex> l(gJournal.m);
    gJournal.threads.push_back(std::this_thread::get_id());
  }
  switch (h[6]) {
    case bThrow:
      throw EIEException("reader broke");
    case bBlock: {
      std::unique_lock<std::mutex> l(gJournal.m);
      ++gJournal.blocked;
      gJournal.cv.notify_all();
      gJournal.cv.wait_for(l, 10s, [] { return gJournal.released; });
      break;
    }
    case bUntilAborted: {
      auto end = std::chrono::steady_clock::now() + 10s;
      {
        std::lock_guard<std::mutex> l(gJournal.m);
        ++gJournal.blocked;
        gJournal.cv.notify_all();
      }
      while (!pr.Aborting && std::chrono::steady_clock::now() < end) {
        if (pr.fOnProgress) pr.fOnProgress(pr.Sender, 1);
        std::this_thread::sleep_for(1ms);
      }
      return;  // aborted: nothing loaded
    }
    default:
      break;
  }
  p.Width = h[4];
  p.Height = h[5];
  bmp.Allocate(h[4], h[5], ie8g);
  if (pr.fOnProgress) pr.fOnProgress(pr.Sender, 50);
  std::lock_guard<std::mutex> l(gJournal.m);
  gJournal.loaded.push_back(fs::path(p.FileName).filename().string());
}

bool TryTsa(TStream& s, int) {
  uint8_t h[4] = {};
  return s.Read(h, 4) == 4 && std::memcmp(h, "TSA1", 4) == 0;
}

class AsyncTest : public ::testing::Test {
protected:
  void SetUp() override {
    ImageIOInitialize();
    AddFileFormat(std::make_unique<TIEFileFormatInfo>(kTsa, "Test async", "TSA", "tsa", false, 0, ReadTsa, nullptr,
                                                      TryTsa));
    gJournal.Reset();
  }
  void TearDown() override {
    gJournal.Release();  // never leave a worker stuck when a check failed
    RemoveFileFormat(kTsa);
    ImageIOFinalize();
  }
  fs::path Make(const std::string& name, int w, int h, Behaviour b) {
    fs::path f = dir / name;
    testsupport::WriteFileBytes(f, {'T', 'S', 'A', '1', uint8_t(w), uint8_t(h), uint8_t(b)});
    return f;
  }
  // An I/O object in worker-thread mode: it needs a bitmap that is not its own.
  std::unique_ptr<TImageIO> AsyncIO() {
    auto io = TImageIO::CreateFromBitmap(target);
    io->AsyncMode = true;
    return io;
  }

  TempDir dir;
  TIEBitmap target;
};

}  // namespace

TEST_F(AsyncTest, OwnBitmapIgnoresAsyncMode) {
  TImageIO io;
  io.AsyncMode = true;
  io.WaitThreads();  // nothing queued: returns at once
  ASSERT_TRUE(io.LoadFromFile(Make("a.tsa", 3, 2, bNormal)));
  EXPECT_EQ(io.ThreadsCount(), 0);
  EXPECT_EQ(io.IEBitmap()->Width(), 3);
  ASSERT_EQ(gJournal.threads.size(), 1u);
  EXPECT_EQ(gJournal.threads[0], std::this_thread::get_id());
}

TEST_F(AsyncTest, QueuedCallsRunInOrderOnOneWorker) {
  auto io = AsyncIO();
  int finished = 0;
  std::vector<int> progress;
  io->OnFinishWork = [&](void*) { ++finished; };  // no view: called on the worker
  io->OnProgress = [&](void*, int per) { progress.push_back(per); };

  // The first load holds the worker, so every other call is still queued behind it.
  ASSERT_TRUE(io->LoadFromFile(Make("0.tsa", 1, 1, bBlock)));
  std::vector<std::string> want = {"0.tsa"};
  for (int i = 1; i <= 4; ++i) {
    std::string n = std::to_string(i) + ".tsa";
    ASSERT_TRUE(io->LoadFromFile(Make(n, 10 + i, 5, bNormal)));
    want.push_back(n);
  }
  TMemoryStream ms(testsupport::ReadFileBytes(Make("s.tsa", 7, 7, bNormal)));
  ASSERT_TRUE(io->LoadFromStream(ms));  // queued too; the stream lives until WaitThreads
  ASSERT_TRUE(gJournal.WaitBlocked(1));
  EXPECT_EQ(io->ThreadsCount(), 6);
  EXPECT_TRUE(io->AsyncRunning());
  EXPECT_TRUE(gJournal.Loaded().empty());
  EXPECT_EQ(target.Width(), 0);  // nothing was done on the caller's thread

  gJournal.Release();
  io->WaitThreads();
  EXPECT_EQ(io->ThreadsCount(), 0);
  EXPECT_FALSE(io->Aborting);
  want.push_back("");  // the stream load has no file name
  EXPECT_EQ(gJournal.Loaded(), want);
  EXPECT_EQ(finished, 6);
  EXPECT_EQ(target.Width(), 7);  // the last call's image
  ASSERT_EQ(gJournal.threads.size(), 6u);
  for (auto id : gJournal.threads) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(id, gJournal.threads[0]);
  }
  EXPECT_FALSE(io->IsInsideAsyncThread());
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
}

TEST_F(AsyncTest, FailingCallsSetAbortingWithoutBlockingTheQueue) {
  auto io = AsyncIO();
  int finished = 0;
  io->OnFinishWork = [&](void*) { ++finished; };
  ASSERT_TRUE(io->LoadFromFile(Make("bad.tsa", 1, 1, bThrow)));
  io->WaitThreads();
  EXPECT_TRUE(io->Aborting);
  EXPECT_EQ(finished, 1);

  // A throwing call, then a good one: the second still runs and reports success.
  ASSERT_TRUE(io->LoadFromFile(dir / "bad.tsa"));
  ASSERT_TRUE(io->LoadFromFile(Make("good.tsa", 2, 2, bNormal)));
  io->WaitThreads();
  EXPECT_FALSE(io->Aborting);
  EXPECT_EQ(gJournal.Loaded(), std::vector<std::string>{"good.tsa"});

  // A failure detected before any reader runs (no such file) fails on the worker as well.
  ASSERT_TRUE(io->LoadFromFile(dir / "missing.tsa"));
  io->WaitThreads();
  EXPECT_TRUE(io->Aborting);
  EXPECT_EQ(io->ThreadsCount(), 0);
}

TEST_F(AsyncTest, WaitThreadsWithAbortStopsTheRunningCallAndDropsTheRest) {
  auto io = AsyncIO();
  ASSERT_TRUE(io->LoadFromFile(Make("long.tsa", 1, 1, bUntilAborted)));
  ASSERT_TRUE(io->LoadFromFile(Make("next.tsa", 2, 2, bNormal)));
  ASSERT_TRUE(gJournal.WaitBlocked(1));
  auto start = std::chrono::steady_clock::now();
  io->WaitThreads(true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(io->Aborting);
  EXPECT_EQ(io->ThreadsCount(), 0);
  EXPECT_TRUE(gJournal.Loaded().empty());  // the queued call never ran

  // The stop ended with that call: the next one runs normally.
  ASSERT_TRUE(io->LoadFromFile(dir / "next.tsa"));
  io->WaitThreads();
  EXPECT_FALSE(io->Aborting);
  EXPECT_EQ(gJournal.Loaded(), std::vector<std::string>{"next.tsa"});
}

TEST_F(AsyncTest, SetAbortingFromTheCallerStopsTheRunningCall) {
  auto io = AsyncIO();
  ASSERT_TRUE(io->LoadFromFile(Make("long.tsa", 1, 1, bUntilAborted)));
  ASSERT_TRUE(gJournal.WaitBlocked(1));
  io->SetAborting(true);
  io->WaitThreads();
  EXPECT_TRUE(io->Aborting);
  EXPECT_TRUE(gJournal.Loaded().empty());
  // With nothing running the setter writes the flag itself.
  io->SetAborting(false);
  EXPECT_FALSE(io->Aborting);
}

TEST_F(AsyncTest, SuspendHoldsTheWorkerUntilResumed) {
  auto io = AsyncIO();
  io->SuspendThreads();  // nothing queued: nothing to hold
  ASSERT_TRUE(io->LoadFromFile(Make("0.tsa", 1, 1, bBlock)));
  ASSERT_TRUE(gJournal.WaitBlocked(1));
  io->SuspendThreads();
  ASSERT_TRUE(io->LoadFromFile(Make("a.tsa", 4, 4, bNormal)));
  gJournal.Release();  // the first call goes on to its next progress report and stops there
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(gJournal.Loaded().empty());
  EXPECT_EQ(io->ThreadsCount(), 2);
  io->ResumeThreads();
  io->WaitThreads();
  EXPECT_EQ(gJournal.Loaded(), (std::vector<std::string>{"0.tsa", "a.tsa"}));

  // Suspended in the middle of a call: a wait must not hang on it.
  ASSERT_TRUE(io->LoadFromFile(Make("long.tsa", 1, 1, bUntilAborted)));
  ASSERT_TRUE(gJournal.WaitBlocked(2));
  io->SuspendThreads();
  io->WaitThreads(true);
  EXPECT_TRUE(io->Aborting);
}

TEST_F(AsyncTest, DestroyingABusyObjectWaitsWithoutDeadlock) {
  struct Case {
    const char* name;
    bool suspend;
  };
  for (const Case& c : {Case{"busy", false}, Case{"busy and suspended", true}}) {
    SCOPED_TRACE(c.name);
    gJournal.Reset();
    auto io = AsyncIO();
    ASSERT_TRUE(io->LoadFromFile(Make("0.tsa", 1, 1, bBlock)));
    ASSERT_TRUE(io->LoadFromFile(Make("1.tsa", 2, 1, bNormal)));
    ASSERT_TRUE(io->LoadFromFile(Make("2.tsa", 3, 1, bNormal)));
    ASSERT_TRUE(gJournal.WaitBlocked(1));
    if (c.suspend) io->SuspendThreads();
    std::thread releaser([] {
      std::this_thread::sleep_for(50ms);
      gJournal.Release();
    });
    io.reset();  // waits for all three calls
    releaser.join();
    EXPECT_EQ(gJournal.Loaded(), (std::vector<std::string>{"0.tsa", "1.tsa", "2.tsa"}));
    EXPECT_EQ(target.Width(), 3);
  }
}

TEST_F(AsyncTest, WorkerReportsToAViewOnlyByPostedMessages) {
  TImageView view;
  std::mutex m;
  std::vector<std::pair<int, int64_t>> posted;
  std::vector<std::thread::id> posters;
  view.SetPostHook([&](int msg, int64_t w, int64_t) {
    std::lock_guard<std::mutex> l(m);
    posted.emplace_back(msg, w);
    posters.push_back(std::this_thread::get_id());
  });
  int repaints = 0, progressCalls = 0, finishCalls = 0;
  view.OnUpdate = [&] { ++repaints; };  // must not run on the worker

  TImageIO io;
  io.SetAttachedImage(&view);
  io.AsyncMode = true;
  io.OnProgress = [&](void*, int) { ++progressCalls; };
  io.OnFinishWork = [&](void*) { ++finishCalls; };
  ASSERT_TRUE(io.LoadFromFile(Make("v.tsa", 6, 4, bNormal)));
  io.WaitThreads();
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(view.IEBitmap().Width(), 6);
  EXPECT_EQ(view.DpiX, io.Params().DpiX());
  EXPECT_EQ(repaints, 0);
  EXPECT_EQ(progressCalls, 0);
  EXPECT_EQ(finishCalls, 0);

  std::lock_guard<std::mutex> l(m);
  auto has = [&](int msg, int64_t w) {
    return std::find(posted.begin(), posted.end(), std::make_pair(msg, w)) != posted.end();
  };
  EXPECT_TRUE(has(IEM_PROGRESS, 50));
  EXPECT_TRUE(has(IEM_PROGRESS, 100));
  EXPECT_TRUE(has(IEM_UPDATE, 0));
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.back(), std::make_pair(IEM_FINISHWORK, int64_t(0)));
  for (auto id : posters) EXPECT_NE(id, std::this_thread::get_id());

  // Off the worker the same object calls its handlers directly again.
  io.AsyncMode = false;
  ASSERT_TRUE(io.LoadFromFile(dir / "v.tsa"));
  EXPECT_EQ(finishCalls, 1);
  EXPECT_GT(progressCalls, 0);
}

TEST_F(AsyncTest, SavesAndStreamCallsAreQueuedToo) {
  auto io = AsyncIO();
  target.Allocate(2, 2, ie24RGB);
  TMemoryStream out;
  io->SaveToStream(out, kTsa);  // the test row has no writer: fails, but on the worker
  io->WaitThreads();
  EXPECT_TRUE(io->Aborting);
  EXPECT_EQ(out.Size(), 0);

  TMemoryStream in(testsupport::ReadFileBytes(Make("s.tsa", 9, 1, bNormal)));
  ASSERT_TRUE(io->LoadFromStreamFormat(in, kTsa));
  io->WaitThreads();
  EXPECT_FALSE(io->Aborting);
  EXPECT_EQ(target.Width(), 9);
  ASSERT_EQ(gJournal.threads.size(), 1u);
  EXPECT_NE(gJournal.threads[0], std::this_thread::get_id());
}
