/*
 * Checks two things about a freshly made Analyzer: withMetadata does not run its callback while no
 * analysis is under way, and options act in order on top of the defaults.
 */
#include <gtest/gtest.h>

#include "analyzer/analyzer.h"

using namespace tessary;
using namespace tessary::analyzer;

TEST(Metadata, NoRecordOutsideAnAnalysis) {
  auto a = Analyzer::NewAnalyzer();
  bool called = false;
  a->withMetadata([&](ArtifactMetadata&) { called = true; });
  EXPECT_FALSE(called);
}

TEST(Options, AppliedInOrder) {
  auto quiet = std::make_shared<Diagnostics>(false);
  auto a = Analyzer::NewAnalyzer({WithDiagnostics(std::make_shared<Diagnostics>(true)),
                                  WithRemoteTimeout(std::chrono::seconds(7)),
                                  WithAnalysisTimeout(std::chrono::seconds(8)), WithImagePullTimeout(std::chrono::seconds(9)),
                                  WithDiagnostics(quiet)});
  // WithDiagnostics is given twice and the later one has to win; the comparison is by pointer, so
  // it must be this very object.
  EXPECT_EQ(a->diagnostics(), quiet);
  EXPECT_EQ(a->remoteTimeout(), std::chrono::seconds(7));
  EXPECT_EQ(a->analysisTimeout(), std::chrono::seconds(8));
  EXPECT_EQ(a->imagePullTimeout(), std::chrono::seconds(9));
  // No option above names a worker count, so this is the default.
  EXPECT_EQ(a->maxWorkers(), 3);
  EXPECT_NE(a->verifier(), nullptr);
  EXPECT_NE(a->fileVerifier(), nullptr);

  // Without options the defaults show, and each differs from the value set above.
  auto d = Analyzer::NewAnalyzer();
  EXPECT_EQ(d->remoteTimeout(), std::chrono::minutes(5));
  EXPECT_EQ(d->analysisTimeout(), std::chrono::minutes(30));
  EXPECT_EQ(d->imagePullTimeout(), std::chrono::minutes(10));
}
