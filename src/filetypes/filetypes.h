#pragma once
// Classifying names by extension: the artifact kinds tessary knows.

#include <string>
#include <string_view>

#include "platform/error.h"

namespace tessary::filetypes {

inline constexpr std::string_view javaExtensions[] = {".jar", ".war", ".ear"};
inline constexpr std::string_view pythonExtensions[] = {".whl"};
inline constexpr std::string_view archiveExtensions[] = {".zip", ".jar", ".war", ".ear", ".whl",
                                                          ".tar", ".tar.gz", ".tgz", ".apk"};

// Suffix tests on the whole lower-cased name (so "x.TAR.GZ" is an archive file).
bool IsJavaArtifact(std::string_view name);
bool IsPythonArtifact(std::string_view name);
bool IsArchiveFile(std::string_view name);

// The text from the last "." to the end, searched backwards and stopping at the
// first "/" or "\\"; empty when there is none. Not lower-cased.
std::string Extension(std::string_view name);

// "java", "python", "tar" or "zip" for a remote reference's name; otherwise
// "unsupported artifact type for remote analysis: <ext>".
Expected<std::string> GuessArtifactType(std::string_view name);

}  // namespace tessary::filetypes
