#pragma once
// Classifying names by extension: the artifact kinds tessary knows.

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tessary::filetypes {

inline constexpr std::string_view javaExtensions[] = {".jar", ".war", ".ear"};
inline constexpr std::string_view pythonExtensions[] = {".whl"};
inline constexpr std::string_view archiveExtensions[] = {".zip", ".jar", ".war", ".ear", ".whl",
                                                          ".tar", ".tar.gz", ".tgz", ".apk"};

// The kinds of file an input is analysed as. Directories and container images
// are recognised before a file's name is looked at, so they are not kinds here.
enum class ArtifactKind { Zip, Tar, Java, PythonWheel, Apk };

// Suffix tests on the whole lower-cased name (so "x.TAR.GZ" is an archive file).
bool IsJavaArtifact(std::string_view name);
bool IsPythonArtifact(std::string_view name);
bool IsArchiveFile(std::string_view name);

// The text from the last "." to the end, searched backwards and stopping at the
// first "/" or "\\"; empty when there is none. Not lower-cased.
std::string Extension(std::string_view name);

// The kind of a local file by its name, case-insensitively: ".zip"; ".tar",
// ".tgz" or any ".gz"; a Java extension; ".whl"; ".apk". Nothing for any
// other name (which may still be a container-image tarball).
std::optional<ArtifactKind> LocalArtifactKind(std::string_view name);

// The kind of a remote reference by its name: Java, PythonWheel, Tar (only
// ".tar.gz" or ".tgz", as written) or Zip; otherwise fails with
// "unsupported artifact type for remote analysis: <ext>".
Expected<ArtifactKind> GuessArtifactType(std::string_view name);

}  // namespace tessary::filetypes
