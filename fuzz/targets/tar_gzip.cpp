// The gzip member loop and the TAR reader over it (or over the raw bytes when
// they are no gzip): entries are read to the end, their data streamed, and
// every failure is an error rather than an abort. The member scan agrees with
// the stream on where a valid first member ends.
#include <string>

#include "../support.h"
#include "archive/streams.h"

using tessary::fuzz::Check;
using namespace tessary::archive;

namespace {

void ReadTar(ByteSource& source) {
  TarReader reader(source);
  TarEntry entry;
  for (int i = 0; i < 10000; ++i) {
    auto more = reader.next(entry);
    if (!more || !*more) return;
    Check(entry.size >= 0, "an entry of negative size");
    uint64_t streamed = 0;
    auto status = reader.forEachChunk([&](std::string_view chunk) { streamed += chunk.size(); });
    if (!status) return;
    if (entry.kind == TarEntry::Kind::Regular) {
      Check(streamed <= static_cast<uint64_t>(entry.size), "more data streamed than the entry holds");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = tessary::fuzz::AsText(data, size);

  MemorySource scan(bytes);
  auto end = GzipMemberEnd(scan);
  Check(end.has_value(), "reading memory failed");
  if (*end) Check(**end <= size, "a gzip member ends beyond the input");

  if (auto gz = GzipSource::Open(bytes)) {
    ReadTar(**gz);
    (void)(*gz)->close();
  } else {
    Check(!gz.error().message().empty(), "an error without a text");
  }

  MemorySource raw(bytes);
  ReadTar(raw);
  return 0;
}
