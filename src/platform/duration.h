#pragma once
// Durations in the Go notation used on the command line and in environment
// variables: "300s", "5m", "1h30m", "1.5s", "250ms". Internally nanoseconds.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tessary {

using Duration = std::chrono::nanoseconds;

// Parses a Go duration; fails with `time: invalid duration "<s>"` (or the
// unit/overflow variants Go reports).
Expected<Duration> ParseDuration(std::string_view s);

// Go's Duration.String(): "1h0m3s", "2m5s", "1.5s", "300ms", "0s".
std::string FormatDuration(Duration d);

// Whole seconds, rounded half away from zero (used for elapsed times).
Duration RoundToSeconds(Duration d);

}  // namespace tessary
