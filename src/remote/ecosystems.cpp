#include "remote/ecosystems.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "auth/credential.h"
#include "config/endpoints.h"
#include "platform/strings.h"
#include "platform/tempfs.h"
#include "platform/file_sink.h"

namespace tessary::remote {
namespace {

constexpr auto kDefaultRequestTimeout = std::chrono::seconds(30);

// The file name a download is saved under: the last element of its request
// path (never "." or "..", so the file stays inside its directory).
std::string downloadName(const std::string& requestPath) {
  std::string name = strings::BaseName(requestPath);
  if (name.empty() || name == "." || name == ".." || name == "/") return "download";
  return name;
}

std::string groupPath(const std::string& groupId) {
  std::string p = groupId;
  std::replace(p.begin(), p.end(), '.', '/');
  return p;
}

std::string parentDir(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

}  // namespace

EcosystemsProxyClient::EcosystemsProxyClient(const std::string& baseURL,
                                             std::shared_ptr<auth::CredentialProvider> provider,
                                             std::shared_ptr<const Diagnostics> diagnostics)
    : httpClient_(kDefaultRequestTimeout),
      credentialProvider_(std::move(provider)),
      baseURL_(baseURL.empty() ? endpoints::DefaultEcosystemsURL() : baseURL),
      diagnostics_(diagnostics ? std::move(diagnostics) : QuietDiagnostics()) {}

Expected<std::string> EcosystemsProxyClient::fetchFile(const Ctx& ctx, const std::string& ecosystem,
                                                       const std::string& requestPath, const std::string& dir) const {
  const std::string url = baseURL_ + requestPath;
  diagnostics_->verbose("Fetching from URL: " + url + "\n");

  auth::CredentialRef pair;
  if (credentialProvider_) {
    auto creds = credentialProvider_->GetCredentials(ctx, ecosystem);
    if (!creds) return Fail(Error::Wrap(creds.error(), "failed to get credentials"));
    pair = *creds;
  }
  if (pair) diagnostics_->verbose("Using basic auth with identity_id: " + pair->Username + "\n");

  auto req = http::NewRequest("GET", url);
  if (!req) return Fail(Error::Wrap(req.error(), "failed to create request"));
  req->setBasicAuth(pair ? pair->Username : "", pair ? pair->Password : "");
  diagnostics_->verbose("Using HTTP Basic Authentication\n");

  const std::string outPath = dir + "/" + downloadName(requestPath);
  FileSink sink;
  Error createError;
  auto resp = httpClient_.Do(ctx, *req, [&](const http::Response& r) -> http::BodyWriter {
    if (r.statusCode != 200) return {};
    if (auto err = sink.open(outPath)) {
      createError = err;
      return {};
    }
    return [&sink](std::string_view chunk) { return sink.write(chunk); };
  });
  if (!resp) return Fail(Error::Wrap(resp.error(), "failed to send request"));
  if (resp->statusCode == 404) return std::string();
  if (resp->statusCode != 200) return Fail("received non-OK response: " + std::to_string(resp->statusCode));
  if (createError) return Fail(Error::Wrap(createError, "failed to create output file"));
  Error writeError = resp->bodyError;
  if (auto closeError = sink.close(); !writeError) writeError = closeError;
  if (writeError) return Fail(Error::Wrap(writeError, "failed to write output file"));
  return outPath;
}

Expected<SignatureFiles> EcosystemsProxyClient::FetchMavenSignatures(const Ctx& ctx, const std::string& groupId,
                                                                     const std::string& artifactId,
                                                                     const std::string& version,
                                                                     const std::string& fileName) const {
  const std::string basePath = "/java-all/" + http::PathEscape(groupPath(groupId)) + "/" +
                               http::PathEscape(artifactId) + "/" + http::PathEscape(version);
  auto dir = TempDir::Create("tessary-signatures-");
  if (!dir) return Fail(Error::Wrap(dir.error(), "failed to create temporary directory"));

  auto failWith = [&](const Error& fetchError, const char* what) -> Expected<SignatureFiles> {
    if (auto removal = dir->remove()) return Fail(Error::Wrap(removal, "failed to remove temp directory"));
    return Fail(Error::Wrap(fetchError, what));
  };

  SignatureFiles files;
  files.SignatureSource = "remote";
  auto sig = fetchFile(ctx, "java", basePath + "/" + fileName + ".ovn.sig", dir->path());
  if (!sig) return failWith(sig.error(), "failed to fetch signature file");
  files.SigPath = *sig;
  auto cert = fetchFile(ctx, "java", basePath + "/" + fileName + ".ovn.crt", dir->path());
  if (!cert) return failWith(cert.error(), "failed to fetch certificate file");
  files.CertPath = *cert;
  // A bundle that cannot be fetched counts as absent.
  if (auto bundle = fetchFile(ctx, "java", basePath + "/" + fileName + ".ovn.bundle", dir->path())) files.BundlePath = *bundle;

  files.FoundSignatures = !files.SigPath.empty() || !files.CertPath.empty() || !files.BundlePath.empty();
  if (files.FoundSignatures) {
    diagnostics_->verbose("Found remote signature files\n");
    dir->release();
  } else {
    dir->remove();  // the record holds no path into it
  }
  return files;
}

Expected<std::string> EcosystemsProxyClient::FetchMavenArtifact(const Ctx& ctx, const std::string& groupId,
                                                                const std::string& artifactId,
                                                                const std::string& version,
                                                                const std::string& fileName) const {
  const std::string path = "/java-all/" + http::PathEscape(groupPath(groupId)) + "/" + http::PathEscape(artifactId) +
                           "/" + http::PathEscape(version) + "/" + http::PathEscape(fileName);
  auto dir = TempDir::Create("tessary-checksum-");
  if (!dir) return Fail(Error::Wrap(dir.error(), "failed to create temporary directory"));
  auto removeDir = [&] {
    if (auto err = dir->remove()) diagnostics_->warn("Failed to remove temp directory: " + err.message() + "\n");
  };

  auto fetched = fetchFile(ctx, "java", path, dir->path());
  if (!fetched) {
    removeDir();
    return Fail(fetched.error());
  }
  if (fetched->empty()) {
    removeDir();
    return Fail("failed to fetch artifact: empty path returned");
  }
  dir->release();
  return *fetched;
}

Expected<EcosystemsProxyClient::Provenance> EcosystemsProxyClient::fetchPythonProvenance(
    const Ctx& ctx, const std::string& name, const std::string& version, const std::string& fileName) const {
  const std::string basePath = "/python/integrity/" + http::PathEscape(normalizePythonPackageName(name)) + "/" +
                               http::PathEscape(version) + "/" + http::PathEscape(fileName);
  auto dir = TempDir::Create("tessary-python-signatures-");
  if (!dir) return Fail(Error::Wrap(dir.error(), "failed to create temporary directory"));
  auto removeDir = [&] {
    if (auto err = dir->remove()) diagnostics_->warn("Failed to remove temp directory: " + err.message() + "\n");
  };

  auto bundle = fetchFile(ctx, "python", basePath + "/bundle.json", dir->path());
  if (bundle && !bundle->empty()) {
    diagnostics_->verbose("Fetched signature from new location: bundle.json\n");
    return Provenance{*bundle, dir->release()};
  }
  if (!bundle)
    diagnostics_->verbose("Failed to fetch from bundle.json: " + bundle.error().message() +
                          ", trying legacy provenance location\n");
  else
    diagnostics_->verbose("bundle.json not found (404), trying legacy provenance location\n");

  auto legacy = fetchFile(ctx, "python", basePath + "/provenance", dir->path());
  if (!legacy) {
    removeDir();
    return Fail(Error::Wrap(legacy.error(), "failed to fetch signature from both bundle.json and provenance locations"));
  }
  if (legacy->empty()) {
    removeDir();
    return Fail("neither bundle.json nor provenance files found (both returned 404)");
  }
  if (isSignatureBundle(*legacy, *diagnostics_)) {
    diagnostics_->verbose("Using legacy provenance location as signature bundle\n");
    return Provenance{*legacy, dir->release()};
  }
  removeDir();
  return Fail("provenance file does not contain a valid signature bundle");
}

Expected<SignatureFiles> EcosystemsProxyClient::FetchPythonProvenanceFiles(const Ctx& ctx,
                                                                           const std::string& packageName,
                                                                           const std::string& version,
                                                                           const std::string& wheelFileName) const {
  auto provenance = fetchPythonProvenance(ctx, packageName, version, wheelFileName);
  if (!provenance) return Fail(provenance.error());
  diagnostics_->verbose("Found remote provenance file\n");
  SignatureFiles files;
  files.SigPath = files.CertPath = files.BundlePath = provenance->path;
  files.FoundSignatures = true;
  files.SignatureSource = "remote";
  return files;
}

std::shared_ptr<EcosystemsProxyClient> NewEcosystemsProxyClient(const std::string& baseURL,
                                                                 std::shared_ptr<auth::CredentialProvider> provider,
                                                                 std::shared_ptr<const Diagnostics> diagnostics) {
  return std::make_shared<EcosystemsProxyClient>(baseURL, std::move(provider), std::move(diagnostics));
}

Error CleanupSignatureFiles(const SignatureFiles* files, const Diagnostics& diagnostics) {
  if (!files) return {};
  std::vector<std::string> dirs;
  for (const auto* p : {&files->SigPath, &files->CertPath, &files->BundlePath}) {
    if (p->empty()) continue;
    std::string dir = parentDir(*p);
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  }
  for (const auto& dir : dirs) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec)
      diagnostics.always("Warning: Failed to remove directory " + dir + ": unlinkat " + dir + ": " + ec.message() +
                         "\n");
  }
  return {};
}

bool isSignatureBundle(const std::string& path, const Diagnostics& diagnostics) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    diagnostics.verbose("Failed to read file for signature detection: open " + path + ": " + std::strerror(errno) +
                        "\n");
    return false;
  }
  std::stringstream content;
  content << in.rdbuf();
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(content.str());
  } catch (const nlohmann::json::exception& e) {
    diagnostics.verbose(std::string("File is not valid JSON, assuming not a signature bundle: ") + e.what() + "\n");
    return false;
  }
  if (doc.is_null()) doc = nlohmann::json::object();  // null reads as an object without members
  if (!doc.is_object()) {
    diagnostics.verbose(std::string("File is not valid JSON, assuming not a signature bundle: cannot read ") +
                        doc.type_name() + " as an object\n");
    return false;
  }
  auto textContains = [&](const char* key, const char* needle) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() && strings::Contains(it->get<std::string>(), needle);
  };
  auto nonNull = [&](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && !it->is_null();
  };
  if (textContains("_type", "in-toto.io/Statement")) {
    diagnostics.verbose("File appears to be SLSA provenance (has in-toto Statement type)\n");
    return false;
  }
  if (doc.contains("predicateType")) {
    diagnostics.verbose("File appears to be SLSA provenance (has predicateType field)\n");
    return false;
  }
  if (textContains("mediaType", "sigstore.bundle")) {
    diagnostics.verbose("File appears to be a sigstore bundle\n");
    return true;
  }
  if (nonNull("messageSignature") || nonNull("verificationMaterial")) {
    diagnostics.verbose("File has signature bundle characteristics (sigstore format)\n");
    return true;
  }
  if (nonNull("base64Signature") && nonNull("cert")) {
    diagnostics.verbose("File has signature bundle characteristics (cosign v1 format)\n");
    return true;
  }
  diagnostics.verbose("Unable to definitively identify file type, assuming signature bundle for compatibility\n");
  return true;
}

std::string normalizePythonPackageName(const std::string& name) {
  std::string out;
  bool inRun = false;
  for (char c : name) {
    if (c == '-' || c == '_' || c == '.') {
      if (!inRun) out += '-';
      inRun = true;
      continue;
    }
    inRun = false;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace tessary::remote
