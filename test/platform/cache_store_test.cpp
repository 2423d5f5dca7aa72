// The cache stores below the verdict cache: the SQLite store's expiry, size
// bound and damaged rows, the seal of shared entries, and Redis URLs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <thread>

#include "platform/disk_cache.h"
#include "platform/redis_client.h"
#include "platform/tiered_cache.h"
#include "support/testenv.h"
#include "platform/gcc_string_warnings.h"

namespace tessary {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

TEST(DiskCache, EntriesLiveUntilTheyExpire) {
  testing::TestDir dir;
  auto cache = DiskCache::Open(dir.path() + "/a/b/cache", 1 << 20);
  ASSERT_TRUE(cache) << cache.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/a/b/cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE((*cache)->put("k", "value", 1h));
  ASSERT_TRUE((*cache)->put("short", "value", 50ms));
  auto hit = (*cache)->get("k");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->value, "value");
  EXPECT_GT(hit->expires, hit->stored);
  EXPECT_FALSE((*cache)->get("missing"));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE((*cache)->get("short"));
  // Replaced, not added.
  ASSERT_TRUE((*cache)->put("k", "other", 1h));
  EXPECT_EQ((*cache)->get("k")->value, "other");
  EXPECT_EQ((*cache)->stats()->entries, 1u);
}

TEST(DiskCache, TheOldestGoFirstPastTheBound) {
  testing::TestDir dir;
  auto cache = DiskCache::Open(dir.path(), 3000);
  ASSERT_TRUE(cache);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE((*cache)->put("key" + std::to_string(i), std::string(995, 'x'), 1h));
    std::this_thread::sleep_for(2ms);  // distinct times
  }
  auto removed = (*cache)->trim();
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 7u);
  for (int i = 0; i < 7; ++i) EXPECT_FALSE((*cache)->get("key" + std::to_string(i))) << i;
  for (int i = 7; i < 10; ++i) EXPECT_TRUE((*cache)->get("key" + std::to_string(i))) << i;
  EXPECT_LE((*cache)->stats()->bytes, 3000u);
}

TEST(DiskCache, ADamagedRowIsNoEntryAndCountsArePersisted) {
  testing::TestDir dir;
  {
    auto cache = DiskCache::Open(dir.path(), 1 << 20);
    ASSERT_TRUE(cache);
    ASSERT_TRUE((*cache)->put("k", "{\"verified\":true}", 1h));
    ASSERT_TRUE((*cache)->recordRun(5, 2));
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() + "/verdicts.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE entries SET value = '{\"verified\":fals}'", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto cache = DiskCache::Open(dir.path(), 1 << 20);
  ASSERT_TRUE(cache);
  EXPECT_FALSE((*cache)->get("k"));
  auto stats = (*cache)->stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->entries, 0u);  // dropped
  EXPECT_EQ(stats->lastHits, 5u);
  EXPECT_EQ(stats->lastMisses, 2u);
  ASSERT_TRUE(stats->lastRun);
}

TEST(DiskCache, CleanAndRefusals) {
  testing::TestDir dir;
  auto cache = DiskCache::Open(dir.path(), 1 << 20);
  ASSERT_TRUE(cache);
  ASSERT_TRUE((*cache)->put("a", "1", 1h));
  ASSERT_TRUE((*cache)->put("b", "2", 1h));
  EXPECT_EQ(*(*cache)->clean(WallClock::now() - 1h), 0u);
  EXPECT_EQ(*(*cache)->clean(std::nullopt), 2u);
  // A link planted where the database goes is not followed.
  testing::TestDir other;
  std::string target = other.write("victim", "keep");
  ASSERT_EQ(::symlink(target.c_str(), (other.path() + "/verdicts.sqlite").c_str()), 0);
  EXPECT_FALSE(DiskCache::Open(other.path(), 1 << 20));
  EXPECT_EQ(testing::ReadFile(target), "keep");
  // A file where the directory goes.
  std::string file = other.write("plain", "x");
  EXPECT_FALSE(DiskCache::Open(file, 1 << 20));
}

TEST(TieredCache, SealedEntriesCheckOnlyUnchanged) {
  const std::string key = "sixteen bytes or more of key";
  CacheEntry entry{"{\"published\":false}", WallClock::now(), WallClock::now() + 1h};
  std::string sealed = TieredCache::Seal(key, "k1", entry);
  auto opened = TieredCache::Open(key, "k1", sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->value, entry.value);
  EXPECT_FALSE(TieredCache::Open("another key of sixteen bytes", "k1", sealed));  // another key
  EXPECT_FALSE(TieredCache::Open(key, "k2", sealed));                            // moved to another entry
  std::string changed = sealed;
  changed.back() = ' ';
  EXPECT_FALSE(TieredCache::Open(key, "k1", changed));
  std::string longer = sealed;
  TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
  longer.replace(longer.find(' ', longer.find(' ', 3) + 1) + 1, 1, "9");  // a later expiry
  TESSARY_GCC12_STRING_FALSE_POSITIVE_END
  EXPECT_FALSE(TieredCache::Open(key, "k1", longer));
  EXPECT_FALSE(TieredCache::Open(key, "k1", "garbage"));
  EXPECT_FALSE(TieredCache::Open(key, "k1", ""));
}

TEST(RedisURL, Parsing) {
  auto plain = ParseRedisURL("redis://cache.internal:6380/2");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->tls);
  EXPECT_EQ(plain->host, "cache.internal");
  EXPECT_EQ(plain->port, "6380");
  EXPECT_EQ(plain->database, 2);
  auto secret = ParseRedisURL("rediss://ci:p%40ss@cache.internal/0");
  ASSERT_TRUE(secret);
  EXPECT_TRUE(secret->tls);
  EXPECT_EQ(secret->port, "6379");
  EXPECT_EQ(secret->user, "ci");
  EXPECT_EQ(secret->password, "p@ss");
  EXPECT_THAT(secret->shown, Not(HasSubstr("p%40ss")));
  for (const char* bad : {"http://:pw-secret@host/0", "redis://:pw-secret@host/zero", "redis://:pw-secret@/0"}) {
    auto e = ParseRedisURL(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_THAT(e.error().message(), Not(HasSubstr("pw-secret"))) << bad;
  }
}

}  // namespace
}  // namespace tessary
