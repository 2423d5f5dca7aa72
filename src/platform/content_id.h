#pragma once
// Identities derived from content, so that the same bytes always get the
// same name: a SHA-256 sink any writer can feed, and name-based UUIDs.

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "platform/writer.h"

namespace tessary {

// A writer that keeps nothing but the SHA-256 of what went through it.
class Sha256Writer final : public Writer {
public:
  Sha256Writer();
  ~Sha256Writer() override;
  Status write(std::string_view data) override;
  // Lower-case hex of everything written so far; ends the hashing.
  std::string hex();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The name-based (version 5, SHA-1) UUID of `name` in the namespace
// `ns` (a UUID in its text form), in lower-case text form.
std::string NameBasedUUID(std::string_view ns, std::string_view name);

// The URL namespace of RFC 4122.
inline constexpr std::string_view kUUIDNamespaceURL = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";

}  // namespace tessary
