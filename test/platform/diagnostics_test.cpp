/*
 * Checks which diagnostic lines are printed and where they go. The verbose setting picks the
 * lines, and the kind of report picks the stream, so that a machine-readable report keeps standard
 * output to itself. An installed line writer replaces both streams until it is removed, and may be
 * swapped while other threads print.
 */
#include "platform/diagnostics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using tessary::Diagnostics;
using tessary::StringWriter;

namespace {

struct Streams {
  StringWriter out, err;
};

// Prints one of each kind of line.
void printEachKind(const Diagnostics& d) {
  d.verbose("step one\n");
  d.verbosef("{} nested archives\n", 3);
  d.warn("Failed to remove temp directory: busy\n");
  d.always("Auto-detected organization: acme\n");
}

TEST(Diagnostics, VerboseDecidesAndTheReportDecidesTheStream) {
  // The "Warning: " prefix is added by warn. A quiet run drops the warning along with the verbose
  // lines.
  const std::string all =
      "step one\n3 nested archives\nWarning: Failed to remove temp directory: busy\nAuto-detected organization: acme\n";
  const std::string alwaysOnly = "Auto-detected organization: acme\n";
  struct Case {
    const char* name;
    bool verbose;
    bool machineReadable;
    std::string out, err;
  } cases[] = {
      {"quiet, text report", false, false, alwaysOnly, ""},
      {"verbose, text report", true, false, all, ""},
      {"quiet, machine report", false, true, "", alwaysOnly},
      {"verbose, machine report", true, true, "", all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Streams s;
    Diagnostics d(c.verbose, s.out, s.err);
    d.setReportIsMachineReadable(c.machineReadable);
    printEachKind(d);
    EXPECT_EQ(d.isVerbose(), c.verbose);
    EXPECT_EQ(s.out.str(), c.out);
    EXPECT_EQ(s.err.str(), c.err);
  }
}

TEST(Diagnostics, AnInstalledLineWriterTakesEveryLineUntilRemoved) {
  Streams s;
  Diagnostics d(true, s.out, s.err);
  std::vector<std::string> lines;
  d.setLineWriter([&lines](std::string_view text) { lines.emplace_back(text); });
  printEachKind(d);
  EXPECT_EQ(s.out.str(), "");
  // One call of the writer for each of the four lines.
  EXPECT_EQ(lines.size(), 4u);

  // An empty function removes the writer, and output returns to the streams.
  d.setLineWriter({});
  d.verbose("after\n");
  EXPECT_EQ(s.out.str(), "after\n");
  EXPECT_EQ(lines.size(), 4u);
}

TEST(Diagnostics, WriterReplacedWhileOtherThreadsPrint) {
  StringWriter unused;
  Diagnostics d(true, unused, unused);
  std::atomic<int> first{0}, second{0};
  d.setLineWriter([&first](std::string_view) { ++first; });
  std::vector<std::thread> printers;
  for (int t = 0; t < 4; ++t)
    printers.emplace_back([&d] {
      for (int i = 0; i < 200; ++i) d.verbose("line\n");
    });
  d.setLineWriter([&second](std::string_view) { ++second; });
  for (auto& t : printers) t.join();
  // 4 threads * 200 lines. How they split between the writers depends on timing, so only the sum
  // is fixed: no line may be lost or doubled by the swap.
  EXPECT_EQ(first + second, 800);
  EXPECT_EQ(unused.str(), "");
}

}  // namespace
