#pragma once
// Running external programs: an argument vector (never a shell), looked up on
// the search path, standard output and standard error captured, an optional
// standard-input text or feeder, bound to a context (ended when it ends).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace tessary {

// Payload of the error a non-zero exit produces; its text is "exit status N"
// (or "signal: <name>" when a signal ended the program).
struct ExitError {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;
};

struct ProcessOutput {
  std::string out;
  std::string err;
};

// What a feeder writes into. A program that reads its input in small pieces
// (tar: 10 KiB records) wakes a writer blocked on a full pipe after every
// piece; a local stream socket wakes it only once most of its buffer was
// read, which cuts the processor time of a large transfer by about a third.
enum class StdinChannel { Pipe, Socket };

struct ProcessOptions {
  std::optional<std::string> stdinText;            // written to standard input, then closed
  std::function<Status(int fd)> stdinFeeder;        // or: called on its own thread with the write end
  StdinChannel stdinChannel = StdinChannel::Pipe;  // of the feeder
  std::optional<std::string> workingDir;
  std::optional<std::vector<std::string>> environment;  // "KEY=value" entries; default: this process's
  bool captureStdout = true;                       // otherwise discarded
};

// Full path of `name` on PATH (or `name` itself when it contains a slash and
// is executable); empty when not found.
std::string LookPath(const std::string& name);

// Kills (SIGKILL) the process group of every child RunProcess has started and
// not yet reaped, for a process about to end at once; a child started
// afterwards is killed as soon as it is started. Safe from any thread.
void KillLiveChildren();

// Runs argv[0] with argv. Fails with:
//  - `exec: "<name>": executable file not found in $PATH` when not found;
//  - an ExitError-typed error "exit status N" (the captured output is still in `output`);
//  - the context's error when it ended first (the program's process group is
//    sent SIGTERM, then SIGKILL after a grace of 1 s, and reaped);
//  - "pipe: ...", "<posix_spawn call>: ..." or "fork/exec <path>: ..." when it could not be started.
struct ProcessResult {
  ProcessOutput output;
  Error error;
  bool ok() const { return !error; }
};
ProcessResult RunProcess(const Ctx& ctx, const std::vector<std::string>& argv, const ProcessOptions& opts = {});

}  // namespace tessary
