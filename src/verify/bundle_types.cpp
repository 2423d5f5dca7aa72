/*
 * Tells signature bundle formats apart by their JSON members and unpacks the cosign v1 kind into
 * files. Detection and parsing are separate steps that each parse the text themselves, so neither
 * relies on the other having run. A parsed bundle still holds its signature and certificate as
 * Base64; DecodeToFiles decodes them and writes them out.
 */
#include "verify/bundle_types.h"

#include "platform/files.h"
#include "platform/json_read.h"
#include "platform/strings.h"
#include "platform/base64.h"

namespace tessary::verify {
namespace {

using nlohmann::json;

// An absent member or one of another type gives false, so detection does not fail on an odd value.
bool stringContains(const json& obj, const char* key, std::string_view needle) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && strings::Contains(it->get_ref<const std::string&>(), needle);
}

// A string member (null and absent read as empty); other types fail.
Expected<std::string> stringMember(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string{};
  if (!it->is_string())
    return Fail(std::string("cannot decode JSON ") + it->type_name() + " into the text member \"" + key + "\"");
  return it->get<std::string>();
}

}  // namespace

std::string_view BundleFormatName(BundleFormat format) {
  switch (format) {
    case BundleFormat::CosignV1:
      return "CosignV1";
    case BundleFormat::Sigstore:
      return "Sigstore";
    case BundleFormat::SLSAProvenance:
      return "SLSAProvenance";
    case BundleFormat::Unknown:
      break;
  }
  return "Unknown";
}

// The tests run in order and the first that fits wins: a document with both "predicateType" and
// "verificationMaterial" is SLSAProvenance. An object that fits none is Unknown, not an error.
Expected<BundleFormat> DetectBundleFormat(std::string_view data) {
  auto obj = ParseJSONObject(data);
  if (!obj) return Fail(Error::Wrap(obj.error(), "invalid JSON"));
  // Presence is by key alone: a member holding null still counts.
  if (stringContains(*obj, "_type", "in-toto.io/Statement") || obj->contains("predicateType") ||
      obj->contains("attestation_bundles"))
    return BundleFormat::SLSAProvenance;
  if (obj->contains("base64Signature") && obj->contains("cert")) return BundleFormat::CosignV1;
  if (stringContains(*obj, "mediaType", "sigstore.bundle") || obj->contains("messageSignature") ||
      obj->contains("verificationMaterial"))
    return BundleFormat::Sigstore;
  return BundleFormat::Unknown;
}

Expected<CosignV1Bundle> ParseCosignV1Bundle(std::string_view data) {
  const char* prefix = "failed to parse cosign v1 bundle";
  auto obj = ParseJSONObject(data);
  if (!obj) return Fail(Error::Wrap(obj.error(), prefix));
  CosignV1Bundle bundle;
  auto sig = stringMember(*obj, "base64Signature");
  if (!sig) return Fail(Error::Wrap(sig.error(), prefix));
  auto cert = stringMember(*obj, "cert");
  if (!cert) return Fail(Error::Wrap(cert.error(), prefix));
  // Optional: absent, null and an empty object all leave RekorBundle unset. Anything else is
  // serialized again, so its spacing may differ from the input.
  if (auto it = obj->find("rekorBundle"); it != obj->end() && !it->is_null()) {
    if (!it->is_object())
      return Fail(Error::Wrap(
          Error::New(std::string("cannot decode JSON ") + it->type_name() + " into the object member \"rekorBundle\""),
          prefix));
    if (!it->empty()) bundle.RekorBundle = it->dump();
  }
  bundle.Base64Signature = std::move(*sig);
  bundle.Cert = std::move(*cert);
  // Absent, null and empty members all arrive here as empty text, while wrong types have failed
  // above. Whether the text is valid Base64 shows only in DecodeToFiles.
  if (bundle.Base64Signature.empty() || bundle.Cert.empty())
    return Fail("invalid cosign v1 bundle: missing required fields");
  return bundle;
}

// Both parts are decoded before either is written, so bad Base64 leaves no file behind. The file
// names are fixed, so bundles unpacked at the same time need a directory each.
Expected<DecodedBundleFiles> CosignV1Bundle::DecodeToFiles(const std::string& dir) const {
  auto sig = DecodeBase64(Base64Signature);
  if (!sig) return Fail(Error::Wrap(sig.error(), "failed to decode signature"));
  auto cert = DecodeBase64(Cert);
  if (!cert) return Fail(Error::Wrap(cert.error(), "failed to decode certificate"));
  DecodedBundleFiles files{dir + "/signature.sig", dir + "/certificate.crt"};
  if (auto written = WriteOwnerOnlyFile(files.signaturePath, *sig); !written)
    return Fail(Error::Wrap(written.error(), "failed to write signature file"));
  if (auto written = WriteOwnerOnlyFile(files.certificatePath, *cert); !written)
    return Fail(Error::Wrap(written.error(), "failed to write certificate file"));
  return files;
}

}  // namespace tessary::verify
