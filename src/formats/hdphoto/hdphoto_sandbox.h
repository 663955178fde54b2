#pragma once
// A forked helper process for code that may crash or assert on damaged input (the HD Photo codec):
// a crash, a hang or a runaway allocation there ends only the helper, and the caller gets a
// message instead.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What the helper leaves for its caller: a small block both processes see (Shared, zeroed before
// the start) and a memory file (OutFd) that the helper grows and fills and the caller reads after.
// While the helper runs, a caller's Consume step may take its results as they come, over
// Channel (each side has its own end of a connected socket pair; send with MSG_NOSIGNAL): the
// helper sends a byte for each piece it put into Shared and receives one before it reuses room
// the caller may still be reading. A side that ends closes its end, so the other reads the end
// of the stream instead of waiting.
struct TSandboxIo {
  void* Shared = nullptr;
  int OutFd = -1;
  int Channel = -1;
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
// Consume (when given) runs in the caller at the same time as Work; its false fails the run.
TSandboxResult RunInSandbox(const std::function<bool(TSandboxIo&)>& Work, size_t SharedSize, unsigned Seconds,
                            uint64_t MemoryBytes, TSandboxIo& Io,
                            const std::function<bool(TSandboxIo&)>& Consume = nullptr);
// Work for a helper started by the zygote: a plain function, which has the same address there (the
// zygote is a fork of this program), and a copy of its arguments. InputFd (-1 for none) is a
// descriptor of the caller's; the helper gets its own copy of it as Work's InputFd.
using TSandboxWork = bool (*)(TSandboxIo& Io, const uint8_t* Args, size_t ArgsSize, int InputFd);

// As above, but in a program that started the zygote (StartSandboxZygote) the helper is forked
// from it: a small process started before the caller has grown, that does nothing but fork one
// helper per request (ahead of it) and report how it ended. A fork of the caller would copy the
// caller's page tables and share its pages copy-on-write, which costs in proportion to the
// caller's size; each helper still decodes only once and then ends, so damage done to one
// helper's memory never reaches another decode. Once Work has returned, the caller goes on
// without waiting for the helper's exit. The limits, the messages and Io are as above. Without a
// zygote (never asked for, or ended and not started again), the helper is forked from the caller.
TSandboxResult RunInSandbox(TSandboxWork Work, const void* Args, size_t ArgsSize, int InputFd, size_t SharedSize,
                            unsigned Seconds, uint64_t MemoryBytes, TSandboxIo& Io,
                            const std::function<bool(TSandboxIo&)>& Consume = nullptr);

// Work the zygote does once in its own process before it forks any helper: typically a decode of
// a small sound image, so that what the codec and the allocator set up alike for every decode
// (lazily bound calls, free lists, tables) is made once and every helper starts with it. Work
// gets Input through a memory file, a zeroed shared block of SharedSize bytes and a channel whose
// far end only takes what it is sent. A failure is of no consequence.
struct TSandboxWarmUp {
  TSandboxWork Work = nullptr;
  std::vector<uint8_t> Args;
  std::vector<uint8_t> Input;
  size_t SharedSize = 0;
};

// Starts the zygote now, if it is not running, and again whenever it ended idle: for a short-lived
// program that decodes many HD Photo inputs (the fuzz target), called early, while it is small,
// since every helper starts as a copy of the zygote. A long-lived caller does without: the zygote
// keeps the pages the caller had when it was forked. False when it cannot be started. The zygote
// keeps one helper forked ahead of its request, so that the fork is not part of a decode; WarmUp
// (when it has Work) runs in every zygote started from now on.
bool StartSandboxZygote(const TSandboxWarmUp& WarmUp = {});

// Releases what RunInSandbox left in Io.
void FreeSandboxIo(TSandboxIo& Io, size_t SharedSize);
