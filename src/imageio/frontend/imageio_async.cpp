// Worker-thread mode of the load and save front end: one worker thread per front end runs the
// queued calls in the order they were made, so two queued calls never share the bitmap and the
// parameters at the same time.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "imageio/imageio.h"
#include "imageio/params.h"

class TIEIOThread {
public:
  explicit TIEIOThread(TImageIO& Owner) : fOwner(Owner) {}
  ~TIEIOThread() {
    {
      std::lock_guard<std::mutex> lock(fCS);
      fQuit = true;
      fPaused = false;
    }
    fWake.notify_all();
    if (fThread.joinable()) {
      // Joining itself would throw; an owner destroyed from its own handler is a caller error.
      if (fThread.get_id() == std::this_thread::get_id()) fThread.detach();
      else fThread.join();
    }
  }
  TIEIOThread(const TIEIOThread&) = delete;
  TIEIOThread& operator=(const TIEIOThread&) = delete;

  void Queue(TIEIOMethodTypes Kind, std::function<void()> Run) {
    std::lock_guard<std::mutex> lock(fCS);
    if (!fThread.joinable()) fThread = std::thread([this] { Execute(); });
    fJobs.push_back(Job{Kind, std::move(Run)});
    fWake.notify_all();
  }

  int Count() {
    std::lock_guard<std::mutex> lock(fCS);
    return int(fJobs.size()) + (fRunning ? 1 : 0);
  }

  bool IsCurrent() const { return fThreadID.load(std::memory_order_acquire) == std::this_thread::get_id(); }

  void Wait(bool Aborts) {
    if (IsCurrent()) return;  // the worker cannot wait for itself
    std::unique_lock<std::mutex> lock(fCS);
    if (Aborts) {
      fJobs.clear();
      if (fRunning) fStopRequest.store(true);
    }
    fPaused = false;
    fWake.notify_all();
    fFinish.wait(lock, [this] { return fJobs.empty() && !fRunning; });
  }

  void Pause(bool On) {
    std::lock_guard<std::mutex> lock(fCS);
    if (On && fJobs.empty() && !fRunning) return;  // nothing to hold
    fPaused = On;
    if (!On) fWake.notify_all();
  }

  // False when nothing is queued or running (the caller then owns Aborting itself).
  bool RequestStop(bool Value) {
    std::lock_guard<std::mutex> lock(fCS);
    if (fJobs.empty() && !fRunning) return false;
    fStopRequest.store(Value);
    if (Value) fWake.notify_all();
    return true;
  }

  // On the worker: holds while paused, unless a stop or the end was asked for.
  void Checkpoint() {
    std::unique_lock<std::mutex> lock(fCS);
    fWake.wait(lock, [this] { return !fPaused || fQuit || fStopRequest.load(); });
  }

  std::atomic<bool> fStopRequest{false};

private:
  struct Job {
    TIEIOMethodTypes Kind;
    std::function<void()> Run;
  };

  void Execute() {
    fThreadID.store(std::this_thread::get_id(), std::memory_order_release);
    std::unique_lock<std::mutex> lock(fCS);
    for (;;) {
      fWake.wait(lock, [this] { return fQuit || (!fJobs.empty() && !fPaused); });
      if (fJobs.empty()) return;  // quitting with nothing left
      Job job = std::move(fJobs.front());
      fJobs.pop_front();
      fRunning = true;
      lock.unlock();
      fOwner.RunQueuedCall(job.Run);
      job.Run = nullptr;  // release what the call captured before reporting the end
      lock.lock();
      fRunning = false;
      fStopRequest.store(false);  // a stop request ends with the call it was meant for
      if (fJobs.empty()) {
        fPaused = false;  // a pause holds the calls queued when it was asked for, and later ones
        fFinish.notify_all();
      }
    }
  }

  TImageIO& fOwner;
  std::mutex fCS;
  std::condition_variable fWake;    // worker: a job, a resume, a stop or the end
  std::condition_variable fFinish;  // waiters: nothing left to do
  std::deque<Job> fJobs;
  bool fRunning = false;
  bool fPaused = false;
  bool fQuit = false;
  std::thread fThread;
  std::atomic<std::thread::id> fThreadID{};
};

void TIEIOThreadDeleter::operator()(TIEIOThread* t) const { std::default_delete<TIEIOThread>()(t); }

bool TImageIO::QueueAsyncCall(TIEIOMethodTypes Kind, std::function<void()> Job) {
  if (IsInsideAsyncThread() || !AsyncMode || fIEBitmapCreated) return false;
  if (!fAsync) fAsync.reset(std::make_unique<TIEIOThread>(*this).release());
  fAsync->Queue(Kind, std::move(Job));
  return true;
}

void TImageIO::RunQueuedCall(const std::function<void()>& Job) {
  // The record's resolution setters repaint the view; on this thread the view is only told by
  // posted messages, so the record works detached while the call runs.
  fParams->SetAttachedView(nullptr);
  try {
    Job();
  } catch (...) {
    Aborting = true;
  }
  fParams->SetAttachedView(fImageView);
}

int TImageIO::ThreadsCount() const { return fAsync ? fAsync->Count() : 0; }

bool TImageIO::IsInsideAsyncThread() const { return fAsync && fAsync->IsCurrent(); }

void TImageIO::WaitThreads(bool Aborts) {
  if (fAsync) fAsync->Wait(Aborts);
  if (Aborts) Aborting = true;
}

void TImageIO::SuspendThreads() {
  if (fAsync) fAsync->Pause(true);
}

void TImageIO::ResumeThreads() {
  if (fAsync) fAsync->Pause(false);
}

void TImageIO::SetAborting(bool Value) {
  if (fAsync && !fAsync->IsCurrent() && fAsync->RequestStop(Value)) return;
  Aborting = Value;
}

void TImageIO::WorkerCheckpoint() {
  if (!fAsync || !fAsync->IsCurrent()) return;
  fAsync->Checkpoint();
  if (fAsync->fStopRequest.load()) Aborting = true;
}

const std::atomic<bool>* TImageIO::AsyncStopFlag() const { return fAsync ? &fAsync->fStopRequest : nullptr; }
