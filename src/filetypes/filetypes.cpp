/*
 * Sorts file names into artifact kinds by their endings alone, without opening any file. Local
 * names are matched by suffix on the lower-cased name, remote ones mainly by their last extension,
 * so the two can judge the same name differently.
 */
#include "filetypes/filetypes.h"

#include "platform/strings.h"

namespace tessary::filetypes {
namespace {

template <size_t N>
bool endsWithAny(std::string_view name, const std::string_view (&set)[N]) {
  // The sets hold lower-case suffixes, so lowering the name is what makes the match ignore case.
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
  // i stays one past the character examined, which lets the unsigned counter stop at 0 without
  // wrapping. "app.tar.gz" gives ".gz", and "v1.2/app" gives nothing because the slash is met
  // first.
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') return std::string(name.substr(i - 1));
  }
  return {};
}

std::optional<ArtifactKind> LocalArtifactKind(std::string_view name) {
  std::string lower = strings::ToLower(name);
  if (strings::HasSuffix(lower, ".zip")) return ArtifactKind::Zip;
  // A lone ".gz" is read as a gzip-compressed TAR, the only compressed form analysed.
  if (strings::HasSuffix(lower, ".tar") || strings::HasSuffix(lower, ".tgz") || strings::HasSuffix(lower, ".gz"))
    return ArtifactKind::Tar;
  if (endsWithAny(lower, javaExtensions)) return ArtifactKind::Java;
  if (endsWithAny(lower, pythonExtensions)) return ArtifactKind::PythonWheel;
  if (strings::HasSuffix(lower, ".apk")) return ArtifactKind::Apk;
  return std::nullopt;
}

Expected<ArtifactKind> GuessArtifactType(std::string_view name) {
  std::string ext = strings::ToLower(Extension(name));
  if (isMember(ext, javaExtensions)) return ArtifactKind::Java;
  if (isMember(ext, pythonExtensions)) return ArtifactKind::PythonWheel;
  // Extension yields just ".gz" for "x.tar.gz", so the whole name is tested here. It is not
  // lower-cased: "x.TAR.GZ" fails, although "x.JAR" was accepted above.
  if (strings::HasSuffix(name, ".tar.gz") || strings::HasSuffix(name, ".tgz")) return ArtifactKind::Tar;
  if (ext == ".zip") return ArtifactKind::Zip;
  return Fail("unsupported artifact type for remote analysis: " + ext);
}

}  // namespace tessary::filetypes
