#pragma once
// A file that a download streams into, with errors worded like the usual
// "open <path>: <reason>" so callers can wrap them.

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fd.h"

namespace tessary {

class FileSink {
public:
  FileSink() = default;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  ~FileSink() = default;

  // Creates or truncates `path` (mode 0666 before the process's umask).
  Status open(const std::string& path);
  Status write(std::string_view data);
  // Closes the file; closing twice is harmless.
  Status close();
  bool isOpen() const { return static_cast<bool>(fd_); }

private:
  std::string path_;
  UniqueFd fd_;
};

}  // namespace tessary
