#include "platform/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace environment = tessary::environment;

namespace {

constexpr const char* kName = "TESSARY_ENVIRONMENT_TEST";

class EnvironmentTest : public ::testing::Test {
protected:
  void TearDown() override {
    ::unsetenv(kName);
    environment::TakeSnapshot();
  }
};

TEST_F(EnvironmentTest, ReadersSeeTheSnapshotNotLaterChanges) {
  ::setenv(kName, "first", 1);
  environment::TakeSnapshot();
  EXPECT_EQ(environment::Get(kName), "first");

  ::setenv(kName, "second", 1);
  EXPECT_EQ(environment::Get(kName), "first") << "the process environment is not read again by itself";
  environment::TakeSnapshot();
  EXPECT_EQ(environment::Get(kName), "second");

  ::setenv(kName, "a=b", 1);
  environment::TakeSnapshot();
  EXPECT_EQ(environment::Get(kName), "a=b") << "only the first '=' separates the name";
}

TEST_F(EnvironmentTest, UnsetRemovesFromProcessAndSnapshot) {
  ::setenv(kName, "x", 1);
  environment::TakeSnapshot();
  ASSERT_TRUE(environment::Unset(kName));
  EXPECT_EQ(std::getenv(kName), nullptr);
  EXPECT_EQ(environment::Get(kName), "");

  EXPECT_TRUE(environment::Unset(kName)) << "a missing variable is not an error";
  EXPECT_FALSE(environment::Unset("A=B")) << "unsetenv refuses names with '='";
}

TEST_F(EnvironmentTest, SetChangesProcessAndSnapshot) {
  ASSERT_TRUE(environment::Set(kName, "value"));
  EXPECT_STREQ(std::getenv(kName), "value") << "children inherit it";
  EXPECT_EQ(environment::Get(kName), "value");
  EXPECT_FALSE(environment::Set("A=B", "x")) << "setenv refuses names with '='";
  EXPECT_FALSE(environment::Set("", "x"));
}

// Readers on many threads while the snapshot is renewed (run under TSan).
TEST_F(EnvironmentTest, ConcurrentReadersAndRenewal) {
  ::setenv(kName, "v", 1);
  environment::TakeSnapshot();
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([] {
      for (int i = 0; i < 500; ++i) EXPECT_EQ(environment::Get(kName), "v");
    });
  for (int i = 0; i < 50; ++i) environment::TakeSnapshot();
  for (auto& t : readers) t.join();
}

}  // namespace
