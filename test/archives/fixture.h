#pragma once
// The fixture of the in-process archive tests: a private directory whose
// "tmp" is the process's TMPDIR for the test, checked to be empty afterwards,
// so every test also proves that nothing was left behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "analyzer/analyzer.h"
#include "builders.h"
#include "platform/environment.h"
#include "support/testenv.h"

namespace tessary::archivetest {

class ArchiveTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) oldTmp_ = old;
    ::setenv("TMPDIR", dir_.tmp().c_str(), 1);
    environment::TakeSnapshot();
  }
  void TearDown() override {
    EXPECT_THAT(dir_.leftovers(), ::testing::IsEmpty()) << "temporary files left behind";
    if (oldTmp_.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    environment::TakeSnapshot();
  }

  // A path inside the test's directory (parents created).
  std::string path(const std::string& relative) const {
    std::string p = dir_.path() + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    return p;
  }

  std::shared_ptr<analyzer::Analyzer> newAnalyzer(std::vector<analyzer::Option> options = {}) const {
    return analyzer::Analyzer::NewAnalyzer(options);
  }

  // Paths of the nested results, in order.
  static std::vector<std::string> nestedPaths(const analyzer::Result& r) {
    std::vector<std::string> out;
    for (const auto& n : r.NestedResults) out.push_back(n.Path);
    return out;
  }

  // Last path elements of the nested results, in order.
  static std::vector<std::string> nestedNames(const analyzer::Result& r) {
    std::vector<std::string> out;
    for (const auto& n : r.NestedResults) out.push_back(std::filesystem::path(n.Path).filename().string());
    return out;
  }

  testing::TestDir dir_;

private:
  std::string oldTmp_;
};

// A small valid ZIP holding one text file.
inline std::string SmallZip(const std::string& text = "hello") { return ZipBuilder().add("readme.txt", text).build(); }

}  // namespace tessary::archivetest
