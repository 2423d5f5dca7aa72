#include "remote/factory.h"

#include "remote/fetcher/cloudsmith.h"
#include "remote/fetcher/generic.h"
#include "remote/fetcher/jfrog.h"
#include "remote/remote.h"

namespace tessary::remote {

Expected<std::unique_ptr<fetcher::ArtifactFetcher>> CreateFetcher(const std::string& reference, Duration timeout) {
  auto parsed = ParseRemoteArtifactURL(reference);
  if (!parsed) return Fail(Error::Wrap(parsed.error(), "failed to parse remote artifact reference"));
  const auto& [service, url, path] = *parsed;
  std::unique_ptr<fetcher::ArtifactFetcher> f;
  if (service == "generic") f = std::make_unique<fetcher::GenericFetcher>(service, url, path, timeout);
  else if (service == "jfrog") f = std::make_unique<fetcher::JFrogFetcher>(service, url, path, timeout);
  else if (service == "cloudsmith") f = std::make_unique<fetcher::CloudsmithFetcher>(service, url, path, timeout);
  else return Fail("unsupported service type: " + service);
  return f;
}

}  // namespace tessary::remote
