/*
 * Encodes inventory records as indented JSON and writes them to a file. One encoder produces the
 * text in pieces and hands them to a sink; the other two functions call it with sinks that append
 * to a string or write to the output file, so the format is defined in one place.
 */
#include "inventory/file.h"

#include <filesystem>

#include "platform/document.h"
#include "platform/paths.h"
#include "platform/output_file.h"
#include "platform/writer.h"

namespace tessary::inventory {

Status EncodeInventory(const std::string& ecosystem, const std::string& source, const Records& records,
                      const std::function<Status(std::string_view)>& sink) {
  constexpr size_t kPiece = size_t{1} << 20;
  std::string out;
  out.reserve(kPiece + 4096);
  auto flushIfFull = [&]() -> Status {
    // Tested once per record, so a piece can pass 1 MiB by the length of the last record. When the
    // sink fails, its status ends the encoding through TRY_STATUS.
    if (out.size() < kPiece) return {};
    Status written = sink(out);
    out.clear();
    return written;
  };

  out += "{\n  \"artifacts\": [";
  for (size_t i = 0; i < records.size(); ++i) {
    out += i == 0 ? "\n    {" : ",\n    {";
    const auto& fields = records[i].fields();
    for (size_t j = 0; j < fields.size(); ++j) {
      out += j == 0 ? "\n      " : ",\n      ";
      doc::AppendJSONString(out, fields[j].first);
      out += ": ";
      doc::AppendJSONString(out, fields[j].second);
    }
    out += fields.empty() ? "}" : "\n    }";
    TRY_STATUS(flushIfFull());
  }
  out += records.empty() ? "]" : "\n  ]";
  out += ",\n  \"ecosystem\": ";
  doc::AppendJSONString(out, ecosystem);
  out += ",\n  \"source\": ";
  doc::AppendJSONString(out, source);
  out += "\n}";
  return sink(out);
}

// The status can be dropped because this sink has no failing path.
std::string EncodeInventory(const std::string& ecosystem, const std::string& source, const Records& records) {
  std::string whole;
  (void)EncodeInventory(ecosystem, source, records, [&](std::string_view piece) -> Status {
    whole.append(piece);
    return {};
  });
  return whole;
}

Status WriteInventoryFile(const std::string& path, const std::string& ecosystem, const std::string& source,
                          const Records& records) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare name such as "out.json" has an empty parent, so no directory is made.
  if (!dir.empty() && dir != ".") {
    if (auto made = MakeDirectories(dir, 0750); !made)
      return Fail(Error::Wrap(made.error(), "failed to create output directory"));
  }

  auto written = WriteOutputFile(path, {0600}, [&](Writer& writer) {
    return EncodeInventory(ecosystem, source, records, [&](std::string_view piece) { return writer.write(piece); });
  });
  if (!written) return Fail(Error::Wrap(written.error(), "failed to write inventory to file"));
  return {};
}

}  // namespace tessary::inventory
