#pragma once
// Image references with Docker's rules: "nginx" is docker.io/library/nginx:latest,
// "host:port/…" and "localhost/…" name their registry, "@sha256:…" pins a digest.

#include <string>
#include <string_view>

#include "platform/error.h"

namespace tessary::image {

// The registry Docker uses when a reference names none, the host that serves
// it, and the key its credentials are stored under in Docker's config.json.
inline constexpr std::string_view kDockerHubRegistry = "docker.io";
inline constexpr std::string_view kDockerHubHost = "registry-1.docker.io";
inline constexpr std::string_view kDockerHubCredentialKey = "https://index.docker.io/v1/";

struct Reference {
  std::string registry;    // "docker.io", "localhost:5000", "ghcr.io"
  std::string repository;  // "library/nginx"
  std::string tag;         // "latest" when neither a tag nor a digest was given
  std::string digest;      // "sha256:<hex>", or empty

  // registry/repository[:tag][@digest].
  std::string str() const;
  // The short form Docker shows and its daemon accepts ("nginx:latest", "localhost:5000/app@sha256:…").
  std::string familiar() const;
  // What the registry is asked for: the digest when there is one, else the tag.
  const std::string& identifier() const { return digest.empty() ? tag : digest; }
  // The host[:port] that serves the registry's API.
  std::string apiHost() const;
  // The key of the registry's credentials in Docker's config.json.
  std::string credentialKey() const;
};

// Parses `text`. Fails (kind Other) with `invalid reference "<text>": <why>` for
// an empty text, upper case in the repository, empty components, bad tags or digests.
Expected<Reference> ParseReference(std::string_view text);

// True for "sha256:" followed by 64 lower-case hex digits, or "sha512:" and 128.
bool IsValidDigest(std::string_view digest);

}  // namespace tessary::image
