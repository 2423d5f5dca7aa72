// Typed analysis errors: their texts and their categorisation, also when
// wrapped deep in a chain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analyzer/errors.h"

namespace tessary::analyzer {
namespace {

// Both digests are 64 hex digits long, so the mismatch text has to shorten them.
const std::string kDigestA = "4b227777d4dd1fc61c6f884f48641d02b4d121d3fd328cb08b5531fcacdabf8a";
const std::string kDigestB = "ef2d127de37b942baad06145e54b0c619a1f22327b2ebbcfbec78f5564afe39d";

// Empty parts take their punctuation and joining words with them: without a URL the text is
// "network error: ...", without a duration "after" is gone, and without a cause the certificate
// text ends at its message. A digest longer than twelve characters is cut to twelve and gets dots;
// abc and 123456789012 mark the boundary and are shown whole.
TEST(AnalysisErrors, Texts) {
  const std::pair<tessary::Error, const char*> cases[] = {
      {AuthenticationError{"authentication required for remote signature verification"}.toError(),
       "authentication required for remote signature verification"},
      {NetworkError{"https://x.example/a.jar", tessary::Error::New("connection reset")}.toError(),
       "network error accessing https://x.example/a.jar: connection reset"},
      {NetworkError{"", tessary::Error::New("connection reset")}.toError(), "network error: connection reset"},
      {TimeoutError{"download", "5m0s"}.toError(), "download timed out after 5m0s"},
      {TimeoutError{"download", ""}.toError(), "download timed out"},
      {CertificateError{"bad chain", tessary::Error::New("expired")}.toError(),
       "certificate error: bad chain: expired"},
      {CertificateError{"bad chain", {}}.toError(), "certificate error: bad chain"},
      {ChecksumMismatchError{kDigestA, kDigestB, "SHA-256", "/a/app.jar"}.toError(),
       "checksum mismatch for /a/app.jar: local 4b227777d4dd... != remote ef2d127de37b... (SHA-256)"},
      {ChecksumMismatchError{"abc", "123456789012", "SHA-256", "p"}.toError(),
       "checksum mismatch for p: local abc != remote 123456789012 (SHA-256)"},
      {ProxyArtifactDownloadError{"g:a:1", tessary::Error::New("status 404")}.toError(),
       "failed to download g:a:1 from Orvane repository: status 404"},
      {ChecksumCalculationError{"/a.jar", tessary::Error::New("open /a.jar: permission denied")}.toError(),
       "failed to calculate checksum for /a.jar: open /a.jar: permission denied"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(err.message(), text);
}

// The typed error is looked up through the wrapping, and the message comes from that error alone:
// neither "java verification" nor "failed to analyze artifact" shows up in an expected message.
TEST(CategorizeVerificationError, TypedErrorsAreFoundAnywhereInTheChain) {
  // Adds two layers, so a search that looked only at the outermost error or at its direct cause
  // would miss the typed one.
  auto deep = [](tessary::Error e) {
    return tessary::Error::Wrap(tessary::Error::Wrap(e, "java verification"), "failed to analyze artifact");
  };
  struct Case {
    tessary::Error err;
    const char* type;
    std::string message;
    const char* remediation;
  };
  // Kept in its own type because the case below needs both forms: toError() for the input and
  // text() for the expected message.
  auto mismatch = ChecksumMismatchError{kDigestA, kDigestB, "SHA-256", "/a.jar"};
  // For proxy_download the advice depends on the text of the cause: a 401 points to the
  // credentials, a 404 to an artifact the repository does not have, and another cause such as
  // "reset" to connection and credentials. In the last case the chain holds a proxy error and a
  // network error; proxy_download has to win, with its own general advice and not that of the
  // network type.
  const Case cases[] = {
      {deep(AuthenticationError{"authentication required for remote signature verification"}.toError()),
       "authentication", "authentication required for remote signature verification",
       "Use --parent flag to specify your organization for remote verification"},
      {deep(mismatch.toError()), "checksum_mismatch", mismatch.text(),
       "The artifact doesn't match the Orvane repository version. Try re-downloading from the original source."},
      {deep(ProxyArtifactDownloadError{"g:a:1", tessary::Error::New("HTTP 401 Unauthorized")}.toError()),
       "proxy_download", "failed to download g:a:1 from Orvane repository: HTTP 401 Unauthorized",
       "Authentication failed. Please ensure you have valid credentials configured"},
      {deep(ProxyArtifactDownloadError{"g:a:1", tessary::Error::New("unexpected status 404")}.toError()),
       "proxy_download", "failed to download g:a:1 from Orvane repository: unexpected status 404",
       "Artifact not found in Orvane repository. It may not have been built from source by Orvane."},
      {ProxyArtifactDownloadError{"g:a:1", tessary::Error::New("reset")}.toError(), "proxy_download",
       "failed to download g:a:1 from Orvane repository: reset",
       "Check your network connection and authentication credentials"},
      {deep(ChecksumCalculationError{"/a.jar", tessary::Error::New("EOF")}.toError()), "checksum_calculation",
       "failed to calculate checksum for /a.jar: EOF", "Ensure the file exists and is readable"},
      {deep(NetworkError{"", tessary::Error::New("reset")}.toError()), "network", "network error: reset",
       "Check your internet connection and proxy settings"},
      {deep(TimeoutError{"fetch", "1s"}.toError()), "timeout", "fetch timed out after 1s",
       "Try increasing timeout with --remote-timeout flag"},
      {deep(CertificateError{"bad", {}}.toError()), "certificate", "certificate error: bad",
       "This may be a known issue with certain Sigstore certificates"},
      // A typed cause inside another typed error: the table order decides.
      {ProxyArtifactDownloadError{"g:a:1", NetworkError{"", tessary::Error::New("no such host")}.toError()}.toError(),
       "proxy_download", "failed to download g:a:1 from Orvane repository: network error: no such host",
       "Check your network connection and authentication credentials"},
  };
  for (const auto& c : cases) {
    // Comparing whole records checks type, message, remediation and path together. The path is the
    // one passed in, even where the error names another, such as /a.jar.
    auto got = categorizeVerificationError(c.err, "/the/path");
    EXPECT_EQ(got, (VerificationError{c.type, c.message, c.remediation, "/the/path"})) << c.err.message();
  }
}

// With no typed error in the chain, words in the text decide the type, and their order matters:
// "nil certificate after timeout" matches two tests and has to come out as certificate, not
// timeout. Text that matches none gives "unknown" with an empty remediation.
TEST(CategorizeVerificationError, PlainErrorsByText) {
  struct Case {
    const char* text;
    const char* type;
    const char* remediation;
  };
  const Case cases[] = {
      {"x509: nil certificate", "certificate", "This may be a known issue with certain Sigstore certificates"},
      {"context deadline exceeded", "timeout", "Try increasing timeout with --remote-timeout flag"},
      {"read tcp: i/o timeout", "timeout", "Try increasing timeout with --remote-timeout flag"},
      {"dial tcp 127.0.0.1:1: connect: connection refused", "network",
       "Check your internet connection and proxy settings"},
      {"lookup x.example: no such host", "network", "Check your internet connection and proxy settings"},
      {"nil certificate after timeout", "certificate", "This may be a known issue with certain Sigstore certificates"},
      {"Timeout", "unknown", ""},  // text tests are case-sensitive
      {"something else", "unknown", ""},
  };
  for (const auto& c : cases) {
    // The wrap puts the telling words behind a prefix, so the text tests have to search the whole
    // message and not just its start.
    auto err = tessary::Error::Wrap(tessary::Error::New(c.text), "outer");
    auto got = categorizeVerificationError(err, "p");
    EXPECT_EQ(got.Type, c.type) << c.text;
    // Here the message keeps the wrapping, in contrast to typed errors, whose message leaves it
    // out.
    EXPECT_EQ(got.Message, std::string("outer: ") + c.text);
    EXPECT_EQ(got.Remediation, c.remediation) << c.text;
    EXPECT_EQ(got.Path, "p");
  }
}

}  // namespace
}  // namespace tessary::analyzer
