/*
 * Joins the tool's version, endpoints, limits, nesting depth and local Maven root into one
 * verdict-cache key, so a change in one of them leads to a different key instead of an outdated
 * hit.
 */
#include "analyzer/kept_settings.h"

#include "analyzer/analyzer.h"
#include "analyzer/verdict_cache.h"
#include "config/endpoints.h"
#include "java/local_repository.h"
#include "platform/executor.h"
#include "platform/gcc_string_warnings.h"
#include "remote/ecosystems.h"

namespace tessary::analyzer {

std::string KeptAnalysisSettings(const Analyzer& a, std::string_view kind, int format) {
  const RunBudgets& b = a.budgets();
  // The root is optional: without one, an empty string takes its place, as for a missing verdict
  // cache or ecosystems client, so the fields keep their number and order.
  auto mavenRoot = java::LocalMavenRepositoryRoot();
  TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
  return VerdictCache::Key(
      {kind, std::to_string(format), a.verdictCache() ? a.verdictCache()->toolVersion() : std::string(),
       a.ecosystemsClient() ? a.ecosystemsClient()->baseURL() : std::string(), endpoints::JavaCertificateIdentity(),
       endpoints::PythonCertificateIdentity(), endpoints::OIDCIssuer(), std::to_string(Executor::currentDepth()),
       std::to_string(b.extractedBytes), std::to_string(b.tarEntryBytes), std::to_string(b.downloadBytes),
       std::to_string(b.signatureBytes), a.fileVerifier() ? "signature files" : "no signature files",
       mavenRoot ? *mavenRoot : std::string()});
  TESSARY_GCC12_STRING_FALSE_POSITIVE_END
}

}  // namespace tessary::analyzer
