// Why a load or save failed, in words for the user. A reader or writer that refuses its work says
// why where it does (IEReportFailure) besides setting Aborting; the front end clears the report
// before each operation and takes it afterwards into the object that ran it. The report belongs to
// the calling thread: an operation and its readers run on one thread.
#pragma once

#include <cstdint>
#include <string>

enum class TIEFailure {
  None,
  Damaged,      // the data are damaged or cut off
  TooLarge,     // the image is larger than its data or than this build may allocate
  Unsupported,  // a layout or coding that this build does not read or write (Detail names it)
  NoSuchImage,  // an image index that the file does not hold
  NoSpace,      // the disk or quota is full
  NoPermission, // the system refused access
  System,       // another refusal of the system (Detail: its words)
};

struct TIEFailureReason {
  TIEFailure Kind = TIEFailure::None;
  std::string Detail;
  // "too large: 65536 x 65536 pixels from 312 bytes", "not supported: DICOM 32-bit samples",
  // "damaged data", "no space left on the device", ... ; empty when nothing failed.
  std::string Text() const;
};

// Records why the running operation fails; the first report of an operation is kept (later ones
// are consequences of it).
void IEReportFailure(TIEFailure Kind, const std::string& Detail = std::string());
// TooLarge for an image of Width x Height pixels that CodedBytes of data declare.
void IEReportTooLarge(uint64_t Width, uint64_t Height, uint64_t CodedBytes);
// A system error number in these terms (ENOSPC: NoSpace, EACCES: NoPermission, ...).
void IEReportErrno(int Error);
TIEFailure IEFailureOfErrno(int Error);
// The report so far, cleared.
TIEFailureReason IETakeFailure();
// The same, or Default with Detail when nothing was reported.
TIEFailureReason IETakeFailure(TIEFailure Default, const std::string& Detail);
void IEClearFailure();

// Around work whose failure the operation tolerates (an EXIF thumbnail, say): what it reports is
// dropped, and the report made before it stands again afterwards.
class TIEFailureScope {
 public:
  TIEFailureScope();
  ~TIEFailureScope();
  TIEFailureScope(const TIEFailureScope&) = delete;
  TIEFailureScope& operator=(const TIEFailureScope&) = delete;

 private:
  TIEFailureReason fOuter;
};
