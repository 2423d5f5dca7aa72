#pragma once
// Client of the vendor's package repository (Java and Python ecosystems):
// downloads signature files, the vendor's copy of a Maven artifact and Python
// provenance bundles with HTTP basic authentication, each into a fresh
// temporary directory that the returned record owns.

#include <memory>
#include <string>

#include "platform/context.h"
#include "platform/diagnostics.h"
#include "platform/duration.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/tempfs.h"
#include "remote/save_body.h"

namespace tessary::auth {
class CredentialProvider;
}

namespace tessary::remote {

// Signature material found for one artifact. A record made by a fetch owns
// the temporary directory that holds its files and removes exactly that
// directory (CleanupSignatureFiles, or the record's end). A record that only
// names files, such as signature files beside a local artifact, owns nothing:
// no path it holds is ever removed.
struct SignatureFiles {
  std::string ArtifactPath;  // left empty by the client
  std::string SigPath;
  std::string CertPath;
  std::string BundlePath;
  bool FoundSignatures = false;
  std::string SignatureSource;  // "remote"
  TempDir Directory;            // the fetch's own directory; empty when the record owns none
  // False when a file's request got no answer (the bundle's failure is
  // otherwise taken as its absence): no file found is then no proof that
  // none is published.
  bool AllAnswered = true;
};

// A downloaded file, alone in a temporary directory that the record owns and
// removes when it goes away (or on directory.remove()).
struct DownloadedFile {
  TempDir directory;
  std::string path;
};

class FetchDirectory;
class VendorLookups;

// The mark of the error for an artifact the repository answered 404 for.
struct ArtifactNotFound {};

// Lookups of a run that the repository refused (401, 403, or no credentials
// to send) or that never reached it. A 404 is no trouble: it is the normal
// answer for what the vendor did not publish.
struct LookupTrouble {
  int refused = 0;
  int unreachable = 0;
  int lastStatus = 0;     // of the last refusal (0: credentials could not be had)
  std::string lastCause;  // of the last failure, for the notice
  int total() const { return refused + unreachable; }
};

// Stateless apart from its settings and the tally of trouble; safe for
// concurrent use.
class EcosystemsProxyClient {
public:
  // An empty base URL selects the default repository (a setting). Requests
  // are limited to 30 seconds until SetTimeout changes it.
  EcosystemsProxyClient(const std::string& baseURL, std::shared_ptr<auth::CredentialProvider> provider,
                        std::shared_ptr<const Diagnostics> diagnostics);

  // The overall limit of each request; zero or less means none.
  void SetTimeout(Duration timeout) { httpClient_.setTimeout(timeout); }
  Duration timeout() const { return httpClient_.timeout(); }
  // The most one downloaded file may hold (0: no limit); past it the fetch
  // fails with the download limit's BudgetError.
  void SetDownloadLimit(uint64_t maxBytes) { maxDownloadBytes_ = maxBytes; }
  // The most a signature file, certificate or bundle may hold (0: only the
  // download limit); past it the fetch fails with this limit's BudgetError.
  // The smaller of the two limits applies.
  void SetSignatureLimit(uint64_t maxBytes) { maxSignatureBytes_ = maxBytes; }
  const std::string& baseURL() const { return baseURL_; }
  // What went wrong with the lookups so far.
  LookupTrouble trouble() const;

  // Fetches <file>.ovn.sig, .ovn.crt and .ovn.bundle of a Maven artifact into a
  // "tessary-signatures-" directory, which the record owns. A record without
  // signatures owns no directory (it was removed at once).
  Expected<SignatureFiles> FetchMavenSignatures(const Ctx& ctx, const std::string& groupId,
                                                const std::string& artifactId, const std::string& version,
                                                const std::string& fileName) const;

  // The vendor's copy of a Maven artifact, alone in a "tessary-checksum-"
  // directory. A missing artifact (404) is an error carrying ArtifactNotFound.
  Expected<DownloadedFile> FetchMavenArtifact(const Ctx& ctx, const std::string& groupId, const std::string& artifactId,
                                           const std::string& version, const std::string& fileName) const;

  // Starts, without waiting, the lookups FetchMavenSignatures will make for
  // these coordinates and, when the repository has none of the signature
  // files, the one FetchMavenArtifact will make for `copyFileName`; their
  // answers wait for those calls. Nothing is started that those calls would
  // not ask.
  // What is known already narrows it: with the signatures' answers known only
  // the copy is started, with the copy's digest known only the signatures.
  enum class Prefetch { SignaturesThenCopy, CopyOnly, SignaturesOnly };
  void PrefetchMavenLookups(const Ctx& ctx, const std::string& groupId, const std::string& artifactId,
                            const std::string& version, const std::string& fileName, const std::string& copyFileName,
                            Prefetch what = Prefetch::SignaturesThenCopy) const;
  // The most lookups in flight at once (at least 1); set before the first lookup.
  void SetMaxInFlight(size_t n) { maxInFlight_ = n; }

  // The provenance bundle of a Python distribution ("bundle.json", else the
  // legacy "provenance" when it looks like a signature bundle), in a
  // "tessary-python-signatures-" directory that the record owns; all three
  // paths name the file.
  Expected<SignatureFiles> FetchPythonProvenanceFiles(const Ctx& ctx, const std::string& packageName,
                                                      const std::string& version,
                                                      const std::string& wheelFileName) const;

private:
  // The file at `requestPath` saved into `dir` (made when the first file
  // arrives); "" when the server has none (404).
  enum class FileKind { Signature, Artifact };
  BodyLimit bodyLimit(FileKind kind) const;
  Expected<std::string> fetchFile(const Ctx& ctx, const std::string& ecosystem, const std::string& requestPath,
                                  FetchDirectory& dir, FileKind kind = FileKind::Signature) const;
  // The request for `requestPath` with the ecosystem's credentials; `say`
  // prints what is sent.
  Expected<http::Request> lookupRequest(const Ctx& ctx, const std::string& ecosystem, const std::string& requestPath,
                                        bool say) const;
  VendorLookups& lookups() const;
  Expected<DownloadedFile> fetchPythonProvenance(const Ctx& ctx, const std::string& name, const std::string& version,
                                             const std::string& fileName) const;

  http::Client httpClient_;
  std::shared_ptr<auth::CredentialProvider> credentialProvider_;
  std::string baseURL_;
  std::shared_ptr<const Diagnostics> diagnostics_;
  uint64_t maxDownloadBytes_ = 0;
  uint64_t maxSignatureBytes_ = 0;
  size_t maxInFlight_ = 32;
  struct LazyLookups;
  std::shared_ptr<LazyLookups> lookups_;
  struct TroubleLog;
  std::shared_ptr<TroubleLog> trouble_;
  void noteTrouble(bool refused, int status, const std::string& cause) const;
};

std::shared_ptr<EcosystemsProxyClient> NewEcosystemsProxyClient(
    const std::string& baseURL, std::shared_ptr<auth::CredentialProvider> provider,
    std::shared_ptr<const Diagnostics> diagnostics = QuietDiagnostics());

// Removes the directory the record owns, if any (never a directory it only
// names). Failures are printed as warnings; the result is always empty.
Status CleanupSignatureFiles(SignatureFiles* files);
inline Status CleanupSignatureFiles(SignatureFiles& files) { return CleanupSignatureFiles(&files); }

// Whether a legacy provenance file can be handed to cosign as a bundle: not
// when it is unreadable, not JSON, or an in-toto / SLSA statement; yes for
// sigstore and cosign v1 bundles and, for compatibility, anything else.
bool isSignatureBundle(const std::string& path, const Diagnostics& diagnostics = *QuietDiagnostics());

// Lower case, runs of "-", "_" and "." replaced by one "-".
std::string normalizePythonPackageName(const std::string& name);

}  // namespace tessary::remote
