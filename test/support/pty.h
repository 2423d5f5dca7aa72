#pragma once
// Pseudo-terminals for tests that need output to go to a real terminal
// (spinner, colours): run a program on one, or open a pair in-process.
//
// Both put the terminal in raw mode (cfmakeraw): no echo, no "\n" -> "\r\n"
// translation, no signal characters, so what a program writes is what the
// master side reads, byte for byte. Window size 80x24 unless RunInPty is
// given other columns.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tessary::testsupport {

struct PtyRun {
  std::string output;     // everything read from the master side (stdout, and stderr when on the pty)
  std::string errors;     // standard error, when it went to its own pipe
  int exitCode = -1;      // exit status, or -1 when killed by a signal
  int signal = 0;         // the terminating signal, or 0
  bool timedOut = false;  // the program was killed (SIGKILL) at the time limit
};

enum class PtyStderr {
  Separate,  // standard error goes to a pipe and comes back in PtyRun::errors
  OnPty,     // standard error is the terminal too, mixed into PtyRun::output
};

// Runs argv (argv[0] looked up on PATH unless it holds a '/') with standard
// input and standard output on a new pseudo-terminal, which becomes the
// program's controlling terminal. Nothing is ever typed into standard input:
// a program that reads it waits until the time limit.
// `env` entries "NAME=VALUE" are set on top of the inherited environment; a
// bare "NAME" removes that variable. Fails only when the pty, the pipe or the
// process cannot be made, or argv[0] is not found.
Expected<PtyRun> RunInPty(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(30),
                        PtyStderr stderrMode = PtyStderr::Separate, unsigned short columns = 80);

// A pseudo-terminal pair held by the test itself: point an FdWriter at
// slave() and read what arrives at master() with the Read* calls.
class PtyPair {
public:
  static Expected<PtyPair> Open();
  PtyPair(PtyPair&& other) noexcept;
  PtyPair& operator=(PtyPair&& other) noexcept;
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  ~PtyPair();

  int master() const { return master_; }
  int slave() const { return slave_; }

  // Reads until `done(everything read so far)` holds or `limit` passes;
  // returns whether `done` held.
  bool ReadUntil(const std::function<bool(std::string_view)>& done, std::chrono::milliseconds limit);
  // Reads until nothing has arrived for `quiet` (or `limit` passes).
  void ReadUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Everything read from master() so far.
  const std::string& output() const { return output_; }

private:
  PtyPair(int master, int slave) : master_(master), slave_(slave) {}
  // One poll-and-read step of at most `wait`; false when nothing arrived.
  bool readSome(std::chrono::milliseconds wait);

  int master_ = -1;
  int slave_ = -1;
  std::string output_;
};

}  // namespace tessary::testsupport
