/*
 * Checks a verdict cache kept in an SQLite file and keyed by the SHA-256 of a request body plus a
 * vote number. Tests open the cache, store and look up entries, and reach the same file through a
 * second SQLite connection or raw bytes to create foreign schemas, locks and damage. The common
 * theme is that trouble with the cache never stops a run: an unusable file is refused on opening,
 * while a later failure leads to a warning and less caching.
 */
#include "storage/verdict_cache.hpp"

#include "process.hpp"
#include "scoped.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdio>

namespace quorlane::storage {
namespace {

using testing_support::readTextFile;

// The zero padding keeps two digits per byte; without it a byte such as 0x01 would shorten the
// text.
std::string hex(const VerdictKey& key) {
  std::string out;
  for (const std::uint8_t byte : key.requestSha256) {
    out += fmt::format("{:02x}", byte);
  }
  return out;
}

TEST(VerdictKey, IsTheSha256OfTheBodyWithTheVote) {
  const auto key = verdictKey("abc", 3);
  ASSERT_TRUE(key.ok());
  // This is the well-known digest of "abc" alone, so the vote is carried beside the hash and not
  // mixed into it.
  EXPECT_EQ(hex(*key), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(key->vote, 3);
  // An empty body is a valid input and has a digest of its own.
  EXPECT_EQ(hex(*verdictKey("", 1)),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

class VerdictCacheTest : public ::testing::Test {
 protected:
  // Warnings are appended without a separator, so comparing the whole string also shows a warning
  // given twice. The callback refers to the fixture, which must outlive the cache.
  Result<std::unique_ptr<VerdictCache>> open() {
    return VerdictCache::open(path_, [this](std::string_view line) { warnings_ += line; });
  }
  // Uses a connection of its own, which creates the file if needed, so a test can prepare a state
  // that the cache would not produce itself.
  void sql(const char* statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, statement, nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  testing_support::ScopedTempDir dir_{"verdict-cache"};
  std::string path_ = dir_.file("cache.db");
  std::string warnings_;
};

TEST_F(VerdictCacheTest, StoredVerdictIsFoundByItsKeyAndVoteOnly) {
  auto cache = open();
  ASSERT_TRUE(cache.ok()) << cache.error().message();
  // The two stores below use this same key with different values, and the lookup must return the
  // first.
  const VerdictKey first = *verdictKey("body", 1);
  (*cache)->store(first, {"{\"decision\":\"ACCEPT\"}", "ACCEPT", 512, std::nullopt, 0.25});
  (*cache)->store(first, {"later", "REJECT", 1, 1, 1.0});  // the first answer stays

  const auto found = (*cache)->lookup(first);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->evaluation, "{\"decision\":\"ACCEPT\"}");
  EXPECT_EQ(found->decision, "ACCEPT");
  EXPECT_EQ(found->promptTokens, 512);
  // A missing token count comes back as missing, not as 0.
  EXPECT_EQ(found->completionTokens, std::nullopt);
  EXPECT_EQ(found->cost, 0.25);
  // Either half of the key is enough to miss: the same body with another vote, or another body
  // with the same vote.
  EXPECT_FALSE((*cache)->lookup(*verdictKey("body", 2)).has_value());
  EXPECT_FALSE((*cache)->lookup(*verdictKey("other body", 1)).has_value());
  EXPECT_EQ(warnings_, "");
}

TEST_F(VerdictCacheTest, SchemaVersionDecidesWhetherTheFileIsUsed) {
  struct Case {
    const char* setUp;
    bool usable;
  };
  // Version 0 is accepted just when the database holds no tables; with a foreign table in it, the
  // file belongs to something else.
  const Case cases[] = {
      {"PRAGMA user_version = 0", true},  // a database without tables
      {"PRAGMA user_version = 2", false},
      {"CREATE TABLE verdicts (x); PRAGMA user_version = 0", false},
  };
  for (const Case& c : cases) {
    // Starts each case without the previous database, whose tables and version would otherwise
    // carry over.
    std::remove(path_.c_str());
    sql(c.setUp);
    const std::string before = readTextFile(path_);

    auto cache = open();

    EXPECT_EQ(cache.ok(), c.usable) << c.setUp;
    if (!c.usable) {
      // A refused file may be another program's data, so opening it must not change a single byte.
      EXPECT_EQ(readTextFile(path_), before) << c.setUp;
    }
  }
  // Opens the file left by the last case, so the message has to name its table.
  EXPECT_EQ(open().error().message(),
            "WARNING: " + path_ +
                " is not a verdict cache this version can use (it holds other tables (verdicts)); "
                "the run goes on without it");
}

TEST_F(VerdictCacheTest, NewerSchemaNamesBothVersions) {
  sql("PRAGMA user_version = 7");
  auto cache = open();
  // The refusal is returned as an error from open and does not go through the warning callback.
  ASSERT_FALSE(cache.ok());
  EXPECT_THAT(cache.error().message(),
              ::testing::HasSubstr("(its schema version 7 is newer than this version's 1)"));
}

TEST_F(VerdictCacheTest, WriteLockHeldPastTheTimeOutWarnsOnceAndLookupsGoOn) {
  auto cache = open();
  ASSERT_TRUE(cache.ok());
  (*cache)->store(*verdictKey("first", 1), {"text", "ACCEPT", {}, {}, {}});
  // Another run holds the write lock for longer than the cache waits (10 s).
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write, and holds it
  // until the rollback.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  (*cache)->store(*verdictKey("second", 1), {"text", "REJECT", {}, {}, {}});
  (*cache)->store(*verdictKey("third", 1), {"text", "REJECT", {}, {}, {}});  // not tried again

  // The exact comparison shows that the third store added no warning of its own.
  EXPECT_EQ(warnings_,
            "WARNING: the verdict cache cannot be written (database is locked); the run goes on "
            "without storing");
  // Losing the ability to write turns off storing alone; entries already in the file can still be
  // read beside the other connection's lock.
  EXPECT_TRUE((*cache)->lookup(*verdictKey("first", 1)).has_value());
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
}

TEST_F(VerdictCacheTest, CacheFoundCorruptInUseIsDroppedWithOneWarning) {
  {
    // The inner scope closes this cache before the file is read as bytes. 200 entries of 2000
    // characters make about 400,000 bytes, far more than the two pages that are spared later.
    auto cache = open();
    ASSERT_TRUE(cache.ok());
    for (int i = 0; i < 200; ++i) {
      (*cache)->store(*verdictKey(std::to_string(i), 1),
                      {std::string(2000, 'x'), "ACCEPT", {}, {}, {}});
    }
  }
  // Opened while the file is still intact, so the damage has to be noticed during use.
  auto cache = open();
  ASSERT_TRUE(cache.ok());
  // Every page after the first two is overwritten while the cache is open.
  std::string bytes = readTextFile(path_);
  // 8192 bytes are two pages of 4096. Keeping them leaves the file header readable, so that the
  // failure shows up when entries are looked up.
  std::fill(bytes.begin() + 8192, bytes.end(), '\x5a');
  testing_support::writeTextFile(path_, bytes);

  // The answers are ignored; the loop is there to make the cache walk into damaged pages and give
  // itself up.
  for (int i = 0; i < 200; ++i) {
    (void)(*cache)->lookup(*verdictKey(std::to_string(i), 1));
  }
  (*cache)->store(*verdictKey("new", 1), {"text", "ACCEPT", {}, {}, {}});

  // The pattern must match the whole text, so the store after the lookups cannot have added a
  // message about writing at the end.
  EXPECT_THAT(warnings_, ::testing::MatchesRegex("WARNING: .* is not a verdict cache this version "
                                                 "can use \\(.*\\); the run goes on without it"));
}

}  // namespace
}  // namespace quorlane::storage
