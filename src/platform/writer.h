#pragma once
// A byte sink whose failures come back as errors (reports, the spinner).

#include <string>
#include <string_view>

#include "platform/error.h"

namespace tessary {

class Writer {
public:
  virtual ~Writer() = default;
  // Writes all of `data` or fails with the sink's error.
  virtual Status write(std::string_view data) = 0;
  // The descriptor behind the sink, or -1 (used for terminal detection).
  virtual int fd() const { return -1; }
};

// Writes to a file descriptor (standard output: 1). Unbuffered.
class FdWriter final : public Writer {
public:
  explicit FdWriter(int fd, std::string name = {}) : fd_(fd), name_(std::move(name)) {}
  Status write(std::string_view data) override;
  int fd() const override { return fd_; }

private:
  int fd_;
  std::string name_;
};

// Collects everything written (tests, buffering).
class StringWriter final : public Writer {
public:
  Status write(std::string_view data) override {
    buf_.append(data);
    return {};
  }
  const std::string& str() const { return buf_; }
  void clear() { buf_.clear(); }

private:
  std::string buf_;
};

FdWriter& Stdout();
FdWriter& Stderr();

}  // namespace tessary
