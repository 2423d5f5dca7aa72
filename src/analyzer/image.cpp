// Container images: where the image comes from (an image tarball, the local
// Docker daemon with its "localhost/" and "library/" retries, else a registry
// pull under its own time limit), the layer analysis, and the image's
// coverage from its Python packages, else its Java and Python artifacts.

#include "analyzer/image.h"

#include <set>

#include "analyzer/analyzer.h"
#include "analyzer/archive_support.h"
#include "analyzer/image_layers.h"
#include "analyzer/python_env.h"
#include "image/daemon.h"
#include "image/errors.h"
#include "image/reference.h"
#include "image/registry.h"
#include "image/tarball.h"
#include "platform/duration.h"
#include "platform/strings.h"

namespace tessary::analyzer {
namespace {

constexpr std::string_view kLocalhostPrefix = "localhost/";
constexpr const char* kNoArtifacts = "No verified artifacts found in container image";

// The daemon's image for `text`, or its failure (also when `text` does not parse).
Expected<image::Image> fromDaemon(const Ctx& ctx, std::string_view text, const image::DaemonOptions& options) {
  auto ref = image::ParseReference(text);
  if (!ref) return Fail(ref.error());
  return image::OpenFromDaemon(ctx, *ref, options);
}

Error classifyPullFailure(const std::string& input, const Error& cause) {
  switch (image::KindOf(cause)) {
    case image::ErrorKind::Unauthorized:
      return Error::New("registry authentication failed for " + input + " - Run 'docker login' first");
    case image::ErrorKind::NotFound:
      return Error::New("image not found: " + input);
    default:
      return Error::WithCause("failed to fetch remote image " + input + ": " + cause.message(), cause);
  }
}

// Python packages decide when there are any: each name-version counted once,
// its first occurrence deciding whether it is verified.
bool applyPythonCoverage(const std::vector<PythonVerificationSummary>& summaries, Result& result) {
  std::set<std::string> seen;
  int verified = 0;
  auto add = [&](const std::vector<PythonPackageResult>& list, bool counts) {
    for (const auto& p : list)
      if (seen.insert(p.Name + "-" + p.Version).second && counts) ++verified;
  };
  for (const auto& s : summaries) {
    add(s.SignatureVerifiedPackages, true);
    add(s.SBOMDatabasePackages, true);
    add(s.PerPackageSBOMPackages, true);
    add(s.BundledDependencyPackages, true);
    add(s.UnverifiedPackagesList, false);
  }
  if (seen.empty()) return false;
  SetCountedCoverage(result, {static_cast<int>(seen.size()), verified});
  result.Details = result.VerificationCoverage > 0
                       ? fmt::format("{:.1f}% of Python packages are Orvane libraries", result.VerificationCoverage)
                       : "No Python packages verified as Orvane libraries";
  return true;
}

// Java and Python artifacts at any depth; the containers around them
// (directories, ZIP and TAR archives, environments) are not counted.
void countArtifacts(const std::vector<NestedResult>& nested, int& total, int& verified) {
  for (const auto& n : nested) {
    std::string name = n.Path.substr(n.Path.find_last_of('/') + 1);
    if (filetypes::IsJavaArtifact(name) || filetypes::IsPythonArtifact(name)) {
      ++total;
      if (IsVerified(n.VerificationCoverage)) ++verified;
    }
    countArtifacts(n.NestedResults, total, verified);
  }
}

}  // namespace

void applyImageCoverage(const std::vector<PythonVerificationSummary>& summaries, Result& result) {
  if (applyPythonCoverage(summaries, result)) return;
  int total = 0, verified = 0;
  countArtifacts(result.NestedResults, total, verified);
  if (total == 0) return;
  SetCountedCoverage(result, {total, verified});
  if (result.VerificationCoverage > 0)
    result.Details = fmt::format("{:.1f}% of Java/Python artifacts are Orvane libraries", result.VerificationCoverage);
}

Expected<Result> Analyzer::analyzeImage(const Ctx& ctx, const std::string& input) {
  Result result;
  result.Details = kNoArtifacts;

  // Released when the analysis returns: a pulled image's layers are read
  // through it.
  Ctx pullCtx = ctx;
  std::optional<CancelGuard> releasePull;
  // A pulled image's layers are read through the pull: when its own limit
  // ended the pull, say which limit it was rather than leave a bare deadline.
  auto namingThePullLimit = [&](Error failed) {
    if (!releasePull || ctx.done() || !pullCtx.err().is(DeadlineExceeded())) return failed;
    return Error::WithCause(failed.message() + " (the image pull took longer than --image-pull-timeout " +
                                FormatDuration(imagePullTimeout_) + ")",
                            failed);
  };
  Expected<image::Image> img = Fail(Error::New("no image"));
  ImageIdentity identity;
  image::DaemonOptions daemonOptions;
  daemonOptions.maxBytes = budgets_.downloadBytes;
  daemonOptions.lookupTimeout = image::DaemonLookupTimeoutFromEnvironment();
  daemonOptions.exportTimeout = imagePullTimeout_;

  if (strings::HasPrefix(input, "docker-archive:") || strings::HasPrefix(input, "tar:")) {
    std::string path = input;
    if (strings::HasPrefix(path, "docker-archive:")) path = path.substr(15);
    if (strings::HasPrefix(path, "tar:")) path = path.substr(4);
    verbosePrintf("Loading local container image from tar file: {}\n", path);
    img = image::OpenTarball(path);
    if (!img)
      return Fail(Error::WithCause("failed to open local image " + path + ": " + img.error().message(), img.error()));
  } else {
    auto ref = image::ParseReference(input);
    if (!ref)
      return Fail("invalid image format '" + input +
                  "'. Use: registry/namespace/image:tag or registry/namespace/image@sha256:digest");
    verbosePrintf("Checking for local container image: {}\n", input);
    identity = {ref->registry, ref->repository, ref->digest.empty() ? ref->tag : std::string(), ref->digest};
    img = image::OpenFromDaemon(ctx, *ref, daemonOptions);
    // An export past the download limit ends the run: the same image from
    // elsewhere would only meet the limit again.
    if (!img)
      if (Error budget = temporaryStorageFailureIn(img.error())) return Fail(budget);
    if (!img && strings::HasPrefix(input, kLocalhostPrefix)) {
      verbosePrintf("Retrying without localhost/ prefix for local daemon access\n");
      if (image::ParseReference(input.substr(kLocalhostPrefix.size())))
        img = fromDaemon(ctx, input.substr(kLocalhostPrefix.size()), daemonOptions);
    }
    if (!img && input.find('/') == std::string::npos) {
      verbosePrintf("Retrying with library/ prefix for single-part image name\n");
      if (image::ParseReference("library/" + input)) img = fromDaemon(ctx, "library/" + input, daemonOptions);
    }
    if (!img)
      if (Error budget = temporaryStorageFailureIn(img.error())) return Fail(budget);
    if (!img) {
      verbosePrintf("Docker daemon: {}\n", img.error().message());
      verbosePrintf("Image not found locally, pulling from remote: {}\n", input);
      if (imagePullTimeout_ > Duration::zero()) {
        pullCtx = ctx.withTimeout(imagePullTimeout_);
        releasePull.emplace(pullCtx);
      }
      image::RegistryOptions options;
      auto keychain = image::Keychain::Load();
      if (!keychain) return Fail(classifyPullFailure(input, keychain.error()));
      options.keychain = std::move(*keychain);
      img = image::OpenFromRegistry(pullCtx, *ref, options);
      if (!img) return Fail(namingThePullLimit(classifyPullFailure(input, img.error())));
      verbosePrintf("Successfully pulled image from remote\n");
    } else {
      verbosePrintf("Using locally available image\n");
    }
  }

  if (identity.Digest.empty()) identity.Digest = img->manifestDigest.empty() ? img->configDigest : img->manifestDigest;
  result.Image = identity;
  auto summaries = analyzeImageLayers(*this, ctx, *img, result);
  if (!summaries && strings::HasPrefix(input, kLocalhostPrefix) &&
      image::KindOf(summaries.error()) == image::ErrorKind::NotInDaemon) {
    verbosePrintf("Retrying layer analysis without localhost/ prefix due to: {}\n", summaries.error().message());
    auto again = fromDaemon(ctx, input.substr(kLocalhostPrefix.size()), daemonOptions);
    if (again) summaries = analyzeImageLayers(*this, ctx, *again, result);
    else if (Error budget = temporaryStorageFailureIn(again.error())) return Fail(budget);
  }
  if (!summaries) return Fail(namingThePullLimit(Error::Wrap(summaries.error(), "failed to analyze image layers")));
  applyImageCoverage(*summaries, result);
  return result;
}

}  // namespace tessary::analyzer
