#pragma once
// Standard input, output and error that the process was started without.
// A descriptor number left free at start is taken by the next file the
// process opens (a socket, a temporary file), and whatever is written to
// "standard output" would then land in it.

namespace tessary {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, and
// remembers which were. Call first thing in main, before anything opens a
// file or starts a thread.
void ReserveStandardStreams();

// True when `fd` (0, 1 or 2) was closed when the process started, so that
// what is written to it goes nowhere and a report for it is lost.
bool StandardStreamClosedAtStart(int fd);

}  // namespace tessary
