/*
 * Exercises the view models: message posting from several threads, nested paint locks, and an
 * image grid that keeps track of its selection. The tests watch through callbacks (a post hook,
 * OnUpdate and OnStructureChange) that record what the view reports, then compare the records with
 * the calls made.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/view.h"

TEST(ViewModels, PostFromManyThreads) {
  TImageView v;
  v.PostMessage(IEM_UPDATE);  // no hook: dropped, no crash
  std::mutex m;
  std::vector<std::pair<int, int64_t>> got;
  // Posts come from several threads at once, so the shared vector needs the mutex.
  v.SetPostHook([&](int msg, int64_t wp, int64_t) {
    std::lock_guard<std::mutex> lock(m);
    got.emplace_back(msg, wp);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&v, t] {
      for (int i = 0; i < 250; ++i) v.PostMessage(t % 2 ? IEM_PROGRESS : IEM_FINISHWORK, i);
    });
  // Replacing the hook while posts run must be safe as well.
  std::thread swapper([&] {
    // Each new hook appends to the same vector, so the total stays 4 x 250 = 1000 whichever hook
    // takes a post.
    for (int i = 0; i < 50; ++i)
      v.SetPostHook([&](int msg, int64_t wp, int64_t) {
        std::lock_guard<std::mutex> lock(m);
        got.emplace_back(msg, wp);
      });
  });
  for (auto& t : threads) t.join();
  swapper.join();
  EXPECT_EQ(got.size(), 1000u);
  EXPECT_EQ(IEM_UPDATE, 8024);
  EXPECT_EQ(IEM_PROGRESS, 8027);
  EXPECT_EQ(IEM_FINISHWORK, 8028);
}

TEST(ViewModels, PaintLockDefersUpdate) {
  TImageView v;
  int updates = 0;
  v.OnUpdate = [&] { ++updates; };
  v.LockPaint();
  v.LockPaint();
  v.Update();
  v.UnlockPaint();
  EXPECT_EQ(updates, 0);
  v.UnlockPaint();  // the last unlock redraws once
  EXPECT_EQ(updates, 1);
  v.UnlockPaint();  // unbalanced unlock is harmless
  EXPECT_FALSE(v.PaintLocked());
}

TEST(ViewModels, GridKeepsSelectionAndReportsChanges) {
  TImageMView g;
  std::vector<std::tuple<int, int, int>> log;
  g.OnStructureChange = [&](TImageMView::ChangeKind k, int a, int b) { log.emplace_back(k, a, b); };
  for (int i = 0; i < 3; ++i) g.SetImageFileName(g.AppendImage(), "f" + std::to_string(i));
  g.SetSelectedImage(1);
  g.InsertImage(0);  // selection follows its image
  EXPECT_EQ(g.SelectedImage(), 2);
  EXPECT_EQ(g.ImageFileName(2), "f1");
  // The order goes from new, f0, f1, f2 to f1, new, f0, f2; the swap below then gives f2, new, f0,
  // f1.
  g.MoveImage(2, 0);
  EXPECT_EQ(g.ImageFileName(0), "f1");
  g.SwapImages(0, 3);
  EXPECT_EQ(g.ImageFileName(3), "f1");
  g.DeleteImage(1);
  EXPECT_EQ(g.ImageCount(), 3);
  EXPECT_FALSE(g.HasBitmap(0));
  g.GetBitmap(0).Allocate(2, 2, ie24RGB);
  EXPECT_TRUE(g.HasBitmap(0));
  EXPECT_FALSE(g.HasBitmap(7));
  g.SetSelectedImage(9);
  EXPECT_EQ(g.SelectedImage(), -1);
  g.DeleteImage(-1);  // out of range: ignored
  g.Clear();
  EXPECT_EQ(g.ImageCount(), 0);
  ASSERT_GE(log.size(), 7u);
  // Entries 0 to 2 are the appends and 3 is the insert, so the move is entry 4 as long as naming
  // and selecting log nothing.
  EXPECT_EQ(std::get<0>(log[4]), TImageMView::ckMove);
  EXPECT_EQ(std::get<0>(log.back()), TImageMView::ckClear);
}
