/*
 * Parses a remote reference into service, URL and path, builds the concrete fetcher for that
 * service and hands it back through the ArtifactFetcher interface.
 */
#include "remote/factory.h"

#include "remote/fetcher/cloudsmith.h"
#include "remote/fetcher/generic.h"
#include "remote/fetcher/jfrog.h"
#include "remote/remote.h"

namespace tessary::remote {

Expected<std::unique_ptr<fetcher::ArtifactFetcher>> CreateFetcher(const std::string& reference, Duration timeout,
                                                                    uint64_t maxBytes) {
  auto parsed = ParseRemoteArtifactURL(reference);
  if (!parsed) return Fail(Error::Wrap(parsed.error(), "failed to parse remote artifact reference"));
  const auto& [service, url, path] = *parsed;
  std::unique_ptr<fetcher::BaseArtifactFetcher> f;
  switch (service) {
    case ServiceKind::Generic: f = std::make_unique<fetcher::GenericFetcher>(service, url, path, timeout); break;
    case ServiceKind::JFrog: f = std::make_unique<fetcher::JFrogFetcher>(service, url, path, timeout); break;
    case ServiceKind::Cloudsmith: f = std::make_unique<fetcher::CloudsmithFetcher>(service, url, path, timeout); break;
  }
  // f is still null when no case matched, so a ServiceKind added without a case above ends in this
  // error.
  if (!f) return Fail("unknown remote service kind " + std::to_string(static_cast<int>(service)));
  // Set through the base type, since the constructor takes no limit and ArtifactFetcher has no
  // such field.
  f->MaxBytes = maxBytes;
  return std::unique_ptr<fetcher::ArtifactFetcher>(std::move(f));
}

}  // namespace tessary::remote
