// The libarchive functions tessary calls, loading libarchive when the first
// of them is called: it brings XML, ICU and compression libraries that every
// run paid for at start-up, while only TAR analyses read through it. Each
// function forwards to the real one; without the library, the reader cannot
// be made and the error text names the reason.

#include <archive.h>
#include <archive_entry.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/shared_library.h"

namespace {

tessary::SharedLibrary& libarchive() {
  static tessary::SharedLibrary lib("libarchive.so.13");
  return lib;
}

}  // namespace

extern "C" {

struct archive* archive_read_new() { TESSARY_FORWARD(libarchive, archive_read_new, nullptr); }

int archive_read_support_format_empty(struct archive* a) {
  TESSARY_FORWARD(libarchive, archive_read_support_format_empty, ARCHIVE_FATAL, a);
}

int archive_read_support_format_tar(struct archive* a) {
  TESSARY_FORWARD(libarchive, archive_read_support_format_tar, ARCHIVE_FATAL, a);
}

int archive_read_open(struct archive* a, void* clientData, archive_open_callback* opener,
                      archive_read_callback* reader, archive_close_callback* closer) {
  TESSARY_FORWARD(libarchive, archive_read_open, ARCHIVE_FATAL, a, clientData, opener, reader, closer);
}

int archive_read_next_header(struct archive* a, struct archive_entry** entry) {
  TESSARY_FORWARD(libarchive, archive_read_next_header, ARCHIVE_FATAL, a, entry);
}

la_ssize_t archive_read_data(struct archive* a, void* buf, size_t n) {
  TESSARY_FORWARD(libarchive, archive_read_data, ARCHIVE_FATAL, a, buf, n);
}

int archive_read_free(struct archive* a) { TESSARY_FORWARD(libarchive, archive_read_free, ARCHIVE_FATAL, a); }

const char* archive_error_string(struct archive* a) {
  TESSARY_FORWARD(libarchive, archive_error_string, libarchive().loadError().c_str(), a);
}

// Formatted here, so the real function gets a plain text.
void archive_set_error(struct archive* a, int err, const char* fmt, ...) {
  static auto* const fn = tessary::FindFunction<decltype(::archive_set_error)>(libarchive(), "archive_set_error");
  if (!fn) return;
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::vector<char> text(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size(), fmt, again);
  va_end(again);
  fn(a, err, "%s", text.data());
}

__LA_MODE_T archive_entry_filetype(struct archive_entry* e) {
  TESSARY_FORWARD(libarchive, archive_entry_filetype, 0, e);
}

const char* archive_entry_hardlink(struct archive_entry* e) {
  TESSARY_FORWARD(libarchive, archive_entry_hardlink, nullptr, e);
}

const char* archive_entry_pathname(struct archive_entry* e) {
  TESSARY_FORWARD(libarchive, archive_entry_pathname, nullptr, e);
}

const char* archive_entry_pathname_utf8(struct archive_entry* e) {
  TESSARY_FORWARD(libarchive, archive_entry_pathname_utf8, nullptr, e);
}

la_int64_t archive_entry_size(struct archive_entry* e) { TESSARY_FORWARD(libarchive, archive_entry_size, 0, e); }

}  // extern "C"
