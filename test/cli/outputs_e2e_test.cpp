// Files the user names for output, through the built binary: only regular
// files and new paths are replaced (atomically); a link keeps pointing where
// it did and its target gets the content; devices and named pipes are written
// into, their errors reported; a standard output closed at start loses no
// report silently.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "archives/builders.h"
#include "support/http_server.h"
#include "support/testenv.h"

namespace fs = std::filesystem;
using namespace tessary::testing;
using tessary::archivetest::ZipBuilder;

namespace {

bool has(const std::string& s, const std::string& needle) { return s.find(needle) != std::string::npos; }

// Names in `dir` that a staged write left behind.
std::vector<std::string> hiddenIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string()[0] == '.') names.push_back(e.path().filename().string());
  return names;
}

struct Work {
  TestDir dir;
  std::string zip = dir.write("plain.zip", ZipBuilder().add("a.txt", "a").build());
  LoopbackServer listing{[](const RecordedRequest&) { return Reply::Ok("<a href=\"pkg-1.0.tar.gz\">"); }};

  RunOutput run(const std::vector<std::string>& args, RunOptions opts = {}) const {
    opts.cwd = dir.path();
    return RunTessary(dir, args, opts);
  }
};

}  // namespace

// Every command that writes a file the user names goes the same way.
TEST(OutputFiles, LinksStayAndTheirTargetsGetTheContent) {
  Work w;
  struct Case {
    std::string name;
    std::vector<std::string> args;  // "@" stands for the link
    std::string expected;           // text the target then holds
  } cases[] = {
      {"report", {"-o", "json=@", "plain.zip"}, "\"artifact\": \"plain.zip\""},
      {"inventory", {"inventory", "-e", "python", "-o", "@", "remote:" + w.listing.url()}, "\"name\": \"pkg\""},
      {"configuration", {"config", "init", "--force", "--config-file", "@"}, "# Tessary configuration file\n"},
  };
  for (const auto& c : cases) {
    for (bool dangling : {false, true}) {
      SCOPED_TRACE(c.name + (dangling ? ", dangling link" : ""));
      fs::remove_all(w.dir.path() + "/links");
      fs::remove_all(w.dir.path() + "/real");
      fs::create_directories(w.dir.path() + "/links");
      std::string target = w.dir.path() + "/real/out";
      if (dangling) fs::create_directories(w.dir.path() + "/real");
      else w.dir.write("real/out", "earlier content");
      // Relative, so it must be read from the link's own directory.
      fs::create_symlink("../real/out", w.dir.path() + "/links/out");

      auto args = c.args;
      for (auto& a : args)
        if (auto at = a.find('@'); at != std::string::npos) a.replace(at, 1, "links/out");
      auto r = w.run(args);
      ASSERT_EQ(r.exitCode, 0) << r.err;
      EXPECT_TRUE(fs::is_symlink(w.dir.path() + "/links/out"));
      EXPECT_EQ(fs::read_symlink(w.dir.path() + "/links/out"), "../real/out");
      EXPECT_TRUE(has(ReadFile(target), c.expected)) << ReadFile(target);
      EXPECT_TRUE(hiddenIn(w.dir.path() + "/links").empty());
      EXPECT_TRUE(hiddenIn(w.dir.path() + "/real").empty());
    }
  }
}

// A named pipe gets the report through it and stays a pipe; as root, a
// character device made here (never the system's) stays a device, and one
// that refuses the bytes (as /dev/full does) fails the run.
TEST(OutputFiles, DevicesAndPipesAreWrittenIntoNeverReplaced) {
  Work w;
  std::string fifo = w.dir.path() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] {
    std::ifstream in(fifo, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    received = ss.str();
  });
  auto piped = w.run({"-o", "csv=pipe", "plain.zip"});
  reader.join();
  EXPECT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_EQ(received, "Artifact,VerificationCoverage\nplain.zip,0.00\n");
  EXPECT_TRUE(fs::is_fifo(fifo));

  if (::geteuid() != 0) GTEST_SKIP() << "character devices can only be made as root";
  std::string full = w.dir.path() + "/full", null = w.dir.path() + "/null";
  ASSERT_EQ(::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
  ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  auto refused = w.run({"-o", "json=full", "plain.zip"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(has(refused.err, "Error: failed to write report full: write full: no space left on device\n"))
      << refused.err;
  auto inventory = w.run({"inventory", "-e", "python", "-o", "full", "remote:" + w.listing.url()});
  EXPECT_EQ(inventory.exitCode, 1);
  EXPECT_TRUE(has(inventory.err, "Error: failed to write inventory to file: write full: no space left on device\n"))
      << inventory.err;
  auto accepted = w.run({"-o", "json=null", "plain.zip"});
  EXPECT_EQ(accepted.exitCode, 0) << accepted.err;
  for (const auto& device : {full, null}) EXPECT_TRUE(fs::is_character_file(device)) << device;
  EXPECT_TRUE(hiddenIn(w.dir.path()).empty());
  EXPECT_TRUE(w.dir.leftovers().empty());
}

TEST(OutputFiles, StandardOutputNamedAsAFile) {
  Work w;
  auto r = w.run({"-o", "json=/dev/stdout", "plain.zip"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["artifact"], "plain.zip");
  EXPECT_TRUE(fs::is_symlink("/dev/stdout"));

  auto two = w.run({"-o", "text", "-o", "json=/dev/stdout", "plain.zip"});
  EXPECT_EQ(two.exitCode, 1);
  EXPECT_TRUE(has(two.err, "Error: only one report can go to standard output, got -o text and -o json=/dev/stdout"))
      << two.err;
}

// Closed at start, descriptor 1 is held on /dev/null, so nothing the run
// opens later takes its number; a report meant for it fails before the
// analysis, and reports to files are unaffected.
TEST(OutputFiles, StandardOutputClosedAtStart) {
  Work w;
  RunOptions closed;
  closed.closeStdout = true;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-o", "json", "plain.zip"},
           {"-o", "json=/dev/stdout", "plain.zip"},
           {"plain.zip"},
       }) {
    SCOPED_TRACE(args.front());
    auto r = w.run(args, closed);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(has(r.err, "Error: failed to format output: standard output was closed when the program started\n"))
        << r.err;
  }
  auto toFile = w.run({"-o", "json=r.json", "plain.zip"}, closed);
  EXPECT_EQ(toFile.exitCode, 0) << toFile.err;
  EXPECT_EQ(nlohmann::json::parse(ReadFile(w.dir.path() + "/r.json"))["artifact"], "plain.zip");

  auto inventory = w.run({"inventory", "-e", "python", "-o", "-", "remote:" + w.listing.url()}, closed);
  EXPECT_EQ(inventory.exitCode, 1);
  EXPECT_TRUE(has(inventory.err,
                  "Error: failed to write inventory to file: standard output was closed when the program started\n"))
      << inventory.err;
  EXPECT_TRUE(w.dir.leftovers().empty());
}
