#pragma once
// A forked helper process for code that may crash or assert on damaged input (the HD Photo codec):
// a crash, a hang or a runaway allocation there ends only the helper, and the caller gets a
// message instead.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// What the helper leaves for its caller: a small block both processes see (Shared, zeroed before
// the start) and a memory file (OutFd) that the helper grows and fills and the caller reads after.
struct TSandboxIo {
  void* Shared = nullptr;
  int OutFd = -1;
};

struct TSandboxResult {
  bool Ok = false;      // Work ran to its end in the helper and returned true
  std::string Message;  // otherwise why not ("stopped by signal 11 (Segmentation fault)", ...)
};

// Runs Work in a forked child limited to Seconds of processor time (ten times that and half a
// minute more of wall time for a child that waits for nothing) and (outside sanitized builds, whose
// shadow memory defeats an address-space limit) MemoryBytes more address space than the caller
// holds. Io.Shared has SharedSize bytes; Io.OutFd stays open for the caller to read, and is
// closed by the caller (-1 when it could not be made).
TSandboxResult RunInSandbox(const std::function<bool(TSandboxIo&)>& Work, size_t SharedSize, unsigned Seconds,
                            uint64_t MemoryBytes, TSandboxIo& Io);
// Releases what RunInSandbox left in Io.
void FreeSandboxIo(TSandboxIo& Io, size_t SharedSize);
