#pragma once
// The members of a TAR file found by reading only its headers: each member's
// data offset and size, so that a member can later be read in place. Names
// lose a leading "./" or "/"; links are resolved through the index itself.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "image/stream.h"
#include "platform/context.h"
#include "platform/fd.h"

namespace tessary::image {

struct TarMember {
  enum class Kind { File, Directory, Symlink, Hardlink, Other };
  Kind kind = Kind::Other;
  int64_t offset = 0;  // of the data, in bytes from the start of the file
  int64_t size = 0;
  std::string linkTarget;  // for links, as written
};

// An open TAR file and its index. Shared by the streams that read from it.
class TarIndex : public std::enable_shared_from_this<TarIndex> {
public:
  // Indexes `path` (ustar, GNU long names, pax paths and sizes). Fails with
  // "<path>: not a tar archive" / "<path>: ... unexpected EOF" for other input.
  static Expected<std::shared_ptr<const TarIndex>> Open(const std::string& path);
  ~TarIndex();
  TarIndex(const TarIndex&) = delete;
  TarIndex& operator=(const TarIndex&) = delete;

  // The regular file at `name`, following symbolic and hard links between
  // members (at most 16 hops); nullptr when there is none.
  const TarMember* find(const std::string& name) const;
  // The member's data, at most `limit` bytes ("<name>: larger than ..." beyond).
  Expected<std::string> readAll(const std::string& name, size_t limit) const;
  // A stream over the member's data, read in place; checks `ctx` as it goes.
  Expected<std::unique_ptr<Stream>> open(const Ctx& ctx, const std::string& name) const;
  const std::string& path() const { return path_; }

private:
  TarIndex() = default;
  std::string path_;
  UniqueFd fd_;
  std::map<std::string, TarMember> members_;
  friend struct TarIndexBuilder;
};

// A member name as the index keys it: "./a/b", "/a/b" and "a//b/" become "a/b".
std::string NormalizeMemberName(const std::string& name);

}  // namespace tessary::image
