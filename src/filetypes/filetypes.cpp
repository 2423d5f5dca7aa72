#include "filetypes/filetypes.h"

#include "platform/strings.h"

namespace tessary::filetypes {
namespace {

template <size_t N>
bool endsWithAny(std::string_view name, const std::string_view (&set)[N]) {
  std::string lower = strings::ToLower(name);
  for (auto ext : set)
    if (strings::HasSuffix(lower, ext)) return true;
  return false;
}

template <size_t N>
bool isMember(std::string_view ext, const std::string_view (&set)[N]) {
  for (auto e : set)
    if (e == ext) return true;
  return false;
}

}  // namespace

bool IsJavaArtifact(std::string_view name) { return endsWithAny(name, javaExtensions); }
bool IsPythonArtifact(std::string_view name) { return endsWithAny(name, pythonExtensions); }
bool IsArchiveFile(std::string_view name) { return endsWithAny(name, archiveExtensions); }

std::string Extension(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') return std::string(name.substr(i - 1));
  }
  return {};
}

Expected<std::string> GuessArtifactType(std::string_view name) {
  std::string ext = strings::ToLower(Extension(name));
  if (isMember(ext, javaExtensions)) return std::string("java");
  if (isMember(ext, pythonExtensions)) return std::string("python");
  if (strings::HasSuffix(name, ".tar.gz") || strings::HasSuffix(name, ".tgz")) return std::string("tar");
  if (ext == ".zip") return std::string("zip");
  return Fail("unsupported artifact type for remote analysis: " + ext);
}

}  // namespace tessary::filetypes
