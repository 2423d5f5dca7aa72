#pragma once
// What every fuzz target shares: a private sandbox directory whose "tmp" is
// the process's temporary directory, a fresh scratch directory per input, the
// checks that nothing was written outside it or left behind, and small
// builders for inputs that must reach a parser through a file or a ZIP.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::fuzz {

// Stops the process with `what` when `condition` is false: libFuzzer records
// the input as a crash.
void Check(bool condition, std::string_view what);

// The fuzzer's bytes as text.
inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// One input's scratch directory: created empty below the sandbox, which it
// checks on destruction holds nothing but it and an empty temporary
// directory, then removed with everything in it.
class Scratch {
public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& path() const { return path_; }
  // Writes `data` to `name` inside the scratch directory; returns its path.
  std::string write(const std::string& name, std::string_view data) const;

private:
  std::string path_;
};

// Writes a ZIP of stored (uncompressed) entries to `path`.
void WriteStoredZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries);

// Splits `data` at the first `separator` (the second part empty without one).
std::pair<std::string_view, std::string_view> SplitOnce(std::string_view data, std::string_view separator);

}  // namespace tessary::fuzz
