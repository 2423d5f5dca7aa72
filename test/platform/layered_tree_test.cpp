// Paths resolved inside a stack of trees: links are followed among the trees,
// never out of them.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/layered_tree.h"
#include "support/testenv.h"

namespace fs = std::filesystem;
using namespace tessary;

namespace {

TEST(LayeredTree, LinksAreFollowedAmongTheTreesOnly) {
  tessary::testing::TestDir dir;
  std::string base = dir.path() + "/base", top = dir.path() + "/top", host = dir.path() + "/host";
  for (const auto& d : {base + "/usr/lib/python3/dist-packages", top + "/opt/app/lib", top + "/usr", host + "/etc",
                        base + "/srv/real", top + "/srv"})
    fs::create_directories(d);
  // Absolute and relative links in the upper tree, into the lower one.
  fs::create_symlink("/usr/lib/python3/dist-packages", top + "/opt/app/lib/abs");
  fs::create_symlink("../../../usr/lib/python3/dist-packages", top + "/opt/app/lib/rel");
  // Climbing above the root stops at the root; a link to this machine's path leads nowhere.
  fs::create_symlink("../../../../../../../../../../etc", top + "/opt/app/lib/climb");
  fs::create_symlink(host + "/etc", top + "/opt/app/lib/out");
  fs::create_symlink("loop2", top + "/opt/loop1");
  fs::create_symlink("loop1", top + "/opt/loop2");
  // The upper tree's link hides the lower tree's directory of the same name.
  fs::create_symlink(host, top + "/srv/real");
  // A file where a directory is named.
  dir.write("top/opt/file", "x");

  std::vector<std::string> trees = {top, base};
  struct Case {
    const char* path;
    std::optional<std::string> want;
  } cases[] = {
      {"/opt/app/lib/abs", base + "/usr/lib/python3/dist-packages"},
      {"opt/app/lib/rel", base + "/usr/lib/python3/dist-packages"},
      {"/opt/app/lib/abs/../../python3/./dist-packages", base + "/usr/lib/python3/dist-packages"},
      {"/usr", top + "/usr"},
      {"/opt/app/lib/climb", std::nullopt},
      {"/opt/app/lib/out", std::nullopt},
      {"/opt/loop1", std::nullopt},
      {"/srv/real", std::nullopt},
      {"/opt/file", std::nullopt},
      {"/missing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ResolveDirectoryInTrees(trees, c.path), c.want);
  }
}

// A directory of the answer's tree that is a link there (though a real
// directory in a tree above) is never passed through.
TEST(LayeredTree, TheAnswerHoldsNoLinkOnTheWay) {
  tessary::testing::TestDir dir;
  std::string base = dir.path() + "/base", top = dir.path() + "/top", host = dir.path() + "/host";
  fs::create_directories(top + "/a");
  fs::create_directories(host + "/b");
  fs::create_directories(base);
  fs::create_symlink(host, base + "/a");
  EXPECT_EQ(ResolveDirectoryInTrees({top, base}, "/a/b"), std::nullopt);
  EXPECT_EQ(ResolveDirectoryInTrees({top, base}, "/a"), top + "/a");
}

}  // namespace
