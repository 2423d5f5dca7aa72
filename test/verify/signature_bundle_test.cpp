// Bundle formats, the cosign version-1 decoder, the certificate loader and
// the Base64 reader they share.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/ca.h"
#include "support/testenv.h"
#include "platform/base64.h"
#include "verify/bundle_types.h"
#include "verify/certificate.h"

namespace tessary::verify {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Several cases carry the members of two formats, which pins the order of the checks. Presence is
// enough for predicateType, base64Signature and cert, even when null, but a _type that is a number
// does not count, so that case falls through to CosignV1. base64Signature without cert falls
// through as well, and the mediaType decides.
TEST(DetectBundleFormat, RecognisesEachKindInPriorityOrder) {
  struct Case {
    const char* json;
    BundleFormat want;
  };
  const Case cases[] = {
      {R"({"_type": "https://in-toto.io/Statement/v1"})", BundleFormat::SLSAProvenance},
      {R"({"predicateType": null, "base64Signature": "x", "cert": "y"})", BundleFormat::SLSAProvenance},
      {R"({"attestation_bundles": []})", BundleFormat::SLSAProvenance},
      {R"({"_type": 5, "base64Signature": "x", "cert": "y"})", BundleFormat::CosignV1},
      {R"({"base64Signature": null, "cert": null})", BundleFormat::CosignV1},
      {R"({"base64Signature": "x", "mediaType": "application/vnd.dev.sigstore.bundle.v0.3+json"})",
       BundleFormat::Sigstore},
      {R"({"messageSignature": null})", BundleFormat::Sigstore},
      {R"({"verificationMaterial": {}})", BundleFormat::Sigstore},
      {R"({"mediaType": "application/json"})", BundleFormat::Unknown},
      {R"({})", BundleFormat::Unknown},
      {"null", BundleFormat::Unknown},
  };
  for (const auto& c : cases) {
    auto got = DetectBundleFormat(c.json);
    // Must stop the test on failure, since *got below needs a value.
    ASSERT_TRUE(got) << c.json << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.json << " gave " << BundleFormatName(*got);
  }
}

// A bare null is absent here because it is accepted and gives Unknown, as the table above shows.
// The size check makes sure that a reason follows the prefix.
TEST(DetectBundleFormat, NonObjectsAreInvalidJSON) {
  for (const char* text : {"[1, 2]", "\"text\"", "42", "not json", "", "{\"a\": "}) {
    auto got = DetectBundleFormat(text);
    ASSERT_FALSE(got) << text;
    EXPECT_THAT(got.error().message(), StartsWith("invalid JSON: ")) << text;
    EXPECT_GT(got.error().message().size(), std::string("invalid JSON: ").size());
  }
}

TEST(CosignV1Bundle, ParseRequiresBothMembers) {
  auto ok = ParseCosignV1Bundle(R"({"base64Signature": "c2ln", "cert": "Y2VydA==", "rekorBundle": {"a": 1}})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Base64Signature, "c2ln");
  EXPECT_EQ(ok->Cert, "Y2VydA==");
  // The member is handed on as compact JSON text, so the space after the colon in the input is
  // gone.
  EXPECT_EQ(ok->RekorBundle, R"({"a":1})");

  struct Case {
    const char* json;
    const char* error;
  };
  // Absent, empty and null input count as missing fields, whereas a member of the wrong type, a
  // non-object or broken JSON is a parse failure. The latter messages are compared by prefix, as
  // the detail after it varies.
  const Case cases[] = {
      {R"({"base64Signature": "c2ln", "cert": ""})", "invalid cosign v1 bundle: missing required fields"},
      {R"({"cert": "Y2VydA=="})", "invalid cosign v1 bundle: missing required fields"},
      {"null", "invalid cosign v1 bundle: missing required fields"},
      {R"({"base64Signature": 7, "cert": "x"})", "failed to parse cosign v1 bundle: "},
      {"[]", "failed to parse cosign v1 bundle: "},
      {"{", "failed to parse cosign v1 bundle: "},
  };
  for (const auto& c : cases) {
    auto got = ParseCosignV1Bundle(c.json);
    ASSERT_FALSE(got) << c.json;
    EXPECT_THAT(got.error().message(), StartsWith(c.error)) << c.json;
  }
}

TEST(CosignV1Bundle, DecodeToFilesWritesOwnerOnlyFiles) {
  testing::TestDir dir;
  // The two values are the Base64 of "signature" and "certificate", which the files must hold in
  // decoded form.
  CosignV1Bundle bundle{"c2lnbmF0dXJl", "Y2VydGlmaWNhdGU=", ""};
  auto files = bundle.DecodeToFiles(dir.tmp());
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(files->signaturePath, dir.tmp() + "/signature.sig");
  EXPECT_EQ(files->certificatePath, dir.tmp() + "/certificate.crt");
  EXPECT_EQ(testing::ReadFile(files->signaturePath), "signature");
  EXPECT_EQ(testing::ReadFile(files->certificatePath), "certificate");
  for (const auto& p : {files->signaturePath, files->certificatePath}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits. The comparison is exact, so any right for group or others
    // fails it.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
}

TEST(CosignV1Bundle, DecodeToFilesNamesTheFailingStep) {
  testing::TestDir dir;
  struct Case {
    CosignV1Bundle bundle;
    std::string where;
    const char* error;
  };
  // Offsets count from zero: byte 3 of "not base64!" is the space, and "Y2VydA" has six
  // characters, so byte 6 is the end of the input, where padding should stand. The last case has
  // two valid values, so that the missing directory is what fails.
  const Case cases[] = {
      {{"not base64!", "Y2VydA==", ""}, dir.tmp(), "failed to decode signature: illegal base64 data at input byte 3"},
      {{"c2ln", "Y2VydA", ""}, dir.tmp(), "failed to decode certificate: illegal base64 data at input byte 6"},
      {{"c2ln", "Y2VydA==", ""}, dir.path() + "/missing", "failed to write signature file: open "},
  };
  for (const auto& c : cases) {
    auto got = c.bundle.DecodeToFiles(c.where);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), StartsWith(c.error));
  }
}

TEST(Base64, StandardPaddedAlphabetWithLineBreaks) {
  struct Case {
    const char* in;
    bool ok;
    std::string out;
  };
  // For "QQ==", each Q is 16, or 010000; the first eight of the twelve bits are 01000001, which is
  // "A". For "+/+/", the values 62, 63, 62, 63 join to the bytes fb ff bf, so both characters that
  // differ in the URL alphabet are covered.
  const Case cases[] = {
      {"", true, ""},
      {"QQ==", true, "A"},
      {"QUI=", true, "AB"},
      {"QUJD", true, "ABC"},
      {"QUJD\r\nREVG\n", true, "ABCDEF"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"QQ", false, ""},    // padding is required
      {"QQ=", false, ""},   // incomplete padding
      {"Q===", false, ""},  // padding too early
      {"QQ==QQ==", false, ""},
      {"-_-_", false, ""},   // URL alphabet is not accepted
      {"QU JD", false, ""},  // spaces are not line breaks
  };
  for (const auto& c : cases) {
    auto got = DecodeBase64(c.in);
    EXPECT_EQ(static_cast<bool>(got), c.ok) << c.in;
    if (got && c.ok) {
      EXPECT_EQ(*got, c.out) << c.in;
    }
  }
  // Lengths 0 to 4 cover the three possible paddings. The last string is built with an explicit
  // length because it starts with a NUL byte, at which a plain literal would end.
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(DecodeBase64(testing::Base64(s)).value(), s);
    // The encoder writes what OpenSSL writes, and reads back.
    EXPECT_EQ(EncodeBase64(s), testing::Base64(s));
    EXPECT_EQ(DecodeBase64(EncodeBase64(s)).value(), s);
  }
}

class LoadCertificateTest : public ::testing::Test {
protected:
  // Runs once before the tests of this suite, which share the results and must not change them.
  // pki is local, so the CA certificate is copied into a string while it exists; dir_ stays until
  // teardown, so that files under it can still be read by path.
  static void SetUpTestSuite() {
    dir_ = new testing::TestDir();
    testing::TestPKI pki(dir_->path());
    testing::CertOptions o;
    o.identity = "https://example.test/id";
    o.issuer = "https://example.test/";
    // The comma and the non-ASCII letter are there for the expected Subject below, which lists the
    // parts in reverse order, separates them by commas and therefore has to escape the one inside
    // O.
    o.subject = "/C=DE/O=Orvane, Inc./CN=Zoë Release";
    id_ = new testing::SigningIdentity(pki.issue("leaf", o));
    caPem_ = new std::string(testing::ReadFile(pki.caCertPath()));
  }
  static void TearDownTestSuite() {
    delete id_;
    delete caPem_;
    delete dir_;
  }
  static testing::TestDir* dir_;
  static testing::SigningIdentity* id_;
  static std::string* caPem_;
};
testing::TestDir* LoadCertificateTest::dir_;
testing::SigningIdentity* LoadCertificateTest::id_;
std::string* LoadCertificateTest::caPem_;

// All forms carry the same leaf certificate, so one set of expectations serves them all.
TEST_F(LoadCertificateTest, AcceptsPemDerAndBase64OfEither) {
  const std::string& pem = id_->certPem;
  const std::string& der = id_->certDer;
  std::string b64Pem = testing::Base64(pem);
  std::string b64Der = testing::Base64(der);
  std::string wrapped;  // Base64 with line breaks every 64 characters
  // substr stops at the end of the string, so the last piece may be shorter; it gets a line break
  // too.
  for (size_t i = 0; i < b64Der.size(); i += 64) wrapped += b64Der.substr(i, 64) + "\n";
  const std::pair<const char*, std::string> forms[] = {
      {"PEM", pem},
      {"PEM after text", "Certificate:\n    Data: ...\n" + pem},
      {"PEM chain (first block wins)", pem + *caPem_},
      {"DER", der},
      {"DER chain", der + der},
      {"Base64 of PEM", b64Pem},
      {"Base64 of DER", b64Der},
      {"wrapped Base64 of DER", wrapped},
  };
  for (const auto& [name, data] : forms) {
    auto cert = loadCertificate(data);
    ASSERT_TRUE(cert) << name << ": " << cert.error().message();
    // Comparing the whole DER shows which certificate of a chain was taken: the leaf rather than
    // the CA after it, and a single copy where two follow each other.
    EXPECT_EQ(cert->Der, der) << name;
    EXPECT_EQ(cert->Subject, "CN=Zoë Release,O=Orvane\\, Inc.,C=DE") << name;
    EXPECT_EQ(cert->Issuer, "CN=test-fulcio-root,O=Test Sigstore") << name;
  }
}

TEST_F(LoadCertificateTest, RejectsWhatIsNoCertificate) {
  std::string key = testing::ReadFile(id_->keyPath);
  // The first PEM block decides, so a key is refused although a valid certificate follows. Text is
  // accepted before a PEM block, but bytes after a DER certificate that are no certificate
  // themselves make the whole input fail. Empty input has a message of its own.
  const std::pair<std::string, const char*> cases[] = {
      {key + id_->certPem, "failed to parse certificate: "},  // first PEM block is a private key
      {"just text", "failed to parse certificate: "},
      {id_->certDer.substr(0, 100), "failed to parse certificate: "},
      {id_->certDer + "trailing", "failed to parse certificate: "},
      {"", "no certificates found in provided data"},
  };
  for (const auto& [data, error] : cases) {
    auto cert = loadCertificate(data);
    // The data can be long and binary, so a failure prints just its first 40 bytes.
    ASSERT_FALSE(cert) << data.substr(0, 40);
    EXPECT_THAT(cert.error().message(), StartsWith(error));
  }
}

}  // namespace
}  // namespace tessary::verify
