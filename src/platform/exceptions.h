#pragma once
// Exception classes of the image code. Most failures are reported through the Aborting flag;
// these are raised only where a caller must be stopped (a file that cannot be opened, ...).
#include <stdexcept>
#include <string>

class EIEException : public std::runtime_error {
public:
  explicit EIEException(const std::string& msg) : std::runtime_error(msg) {}
};

// Errors raised by the JPEG library, turned into the Aborting flag inside the JPEG code.
class EIEJpegException : public EIEException {
public:
  using EIEException::EIEException;
};

// A graphic that cannot be encoded ("Error on creating PNG").
class EInvalidGraphic : public EIEException {
public:
  using EIEException::EIEException;
};

// Stream errors: the message names the file and the system's reason.
class EStreamError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};
class EFOpenError : public EStreamError {
public:
  using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
public:
  using EStreamError::EStreamError;
};
class EReadError : public EStreamError {
public:
  using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
public:
  using EStreamError::EStreamError;
};
// A bitmap whose size is absurd or over the allocation limit.
class EIEOutOfMemory : public EIEException {
public:
  using EIEException::EIEException;
};
