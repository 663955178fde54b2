#pragma once
// The progress record handed by reference to every reader and writer.
#include <functional>

// Progress handler: (Sender, whole percentage).
using TIEProgressEvent = std::function<void(void* Sender, int per)>;

struct TProgressRec {
  explicit TProgressRec(bool& aborting) : Aborting(aborting) {}

  // Whom to tell the percentage (the front end's own handler, or nothing).
  TIEProgressEvent fOnProgress;
  // First argument of the handler (the front end puts itself).
  void* Sender = nullptr;
  // Work counters and the scale from work units to percent, for the reader's or writer's use.
  int val = 0;
  int tot = 0;
  double per1 = 0;
  double per2 = 0;
  // The owner's failure flag: polled to stop early, set on damaged data.
  bool& Aborting;

  // Tells the handler Percent when it differs from Last, the percentage this caller reported
  // before (then Last holds Percent): row loops report each whole percent once, not each row.
  void ReportChanged(int Percent, int& Last) {
    if (Percent == Last) return;
    Last = Percent;
    if (fOnProgress) fOnProgress(Sender, Percent);
  }
};
