/*
 * Holds at most one pending failure reason per thread, from the code that meets a problem to the
 * caller that asks for it. The first report is kept until it is taken or cleared, so later ones
 * cannot hide the original cause. Since the slot is thread-local, a report must be taken on the
 * thread that made it.
 */
#include "platform/failure.h"

#include <cerrno>
#include <cstring>

namespace {
thread_local TIEFailureReason tReport;
}

std::string TIEFailureReason::Text() const {
  const char* what = "";
  switch (Kind) {
    case TIEFailure::None: return std::string();
    case TIEFailure::Damaged: what = "damaged data"; break;
    case TIEFailure::TooLarge: what = "too large"; break;
    case TIEFailure::Unsupported: what = "not supported"; break;
    case TIEFailure::NoSuchImage: what = "no such image"; break;
    case TIEFailure::NoSpace: what = "no space left on the device"; break;
    case TIEFailure::NoPermission: what = "permission denied"; break;
    case TIEFailure::System: what = "refused by the system"; break;
  }
  return Detail.empty() ? std::string(what) : std::string(what) + ": " + Detail;
}

void IEReportFailure(TIEFailure Kind, const std::string& Detail) {
  // A report of kind None is ignored, so the slot cannot hold a detail without a kind.
  if (tReport.Kind != TIEFailure::None || Kind == TIEFailure::None) return;
  tReport.Kind = Kind;
  tReport.Detail = Detail;
}

void IEReportTooLarge(uint64_t Width, uint64_t Height, uint64_t CodedBytes) {
  IEReportFailure(TIEFailure::TooLarge, std::to_string(Width) + " x " + std::to_string(Height) + " pixels from " +
                                            std::to_string(CodedBytes) + " bytes of data");
}

TIEFailure IEFailureOfErrno(int Error) {
  switch (Error) {
    case ENOSPC:
    case EDQUOT: return TIEFailure::NoSpace;
    case EACCES:
    case EPERM:
    case EROFS: return TIEFailure::NoPermission;
    default: return TIEFailure::System;
  }
}

void IEReportErrno(int Error) {
  const TIEFailure k = IEFailureOfErrno(Error);
  // The system's own words where ours would say less.
  IEReportFailure(k, k == TIEFailure::System ? std::strerror(Error) : std::string());
}

TIEFailureReason IETakeFailure() {
  TIEFailureReason r = std::move(tReport);
  // Moving leaves Kind as it was, and a leftover kind would make IEReportFailure drop the next
  // report.
  tReport = TIEFailureReason();
  return r;
}

TIEFailureReason IETakeFailure(TIEFailure Default, const std::string& Detail) {
  TIEFailureReason r = IETakeFailure();
  // The default goes to the caller only and is not stored in the slot.
  if (r.Kind == TIEFailure::None) r = TIEFailureReason{Default, Detail};
  return r;
}

void IEClearFailure() { tReport = TIEFailureReason(); }

TIEFailureScope::TIEFailureScope() : fOuter(IETakeFailure()) {}

// Restoring the outer reason overwrites whatever was reported inside the scope, so an inner reason
// must be taken before the scope ends.
TIEFailureScope::~TIEFailureScope() { tReport = std::move(fOuter); }
