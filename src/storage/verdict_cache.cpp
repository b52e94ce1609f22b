#include "storage/verdict_cache.hpp"

#include "base/files.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace quorlane::storage {
namespace {

constexpr int kBusyTimeoutMs = 10'000;

// The objects of the current schema; a file with any other is not a cache.
constexpr std::string_view kTable = "verdicts";
constexpr std::string_view kKeyIndex = "sqlite_autoindex_verdicts_1";
// Room for the inner pages of a large cache, so that a lookup reads little more than its leaves.
constexpr const char* kCacheSize = "PRAGMA cache_size = -16384";

// Step n takes the schema from version n to version n + 1.
constexpr std::array<const char*, VerdictCache::kSchemaVersion> kMigrations{
    "CREATE TABLE verdicts ("
    "request_sha256 BLOB NOT NULL, "
    "vote INTEGER NOT NULL, "
    "evaluation TEXT NOT NULL, "
    "decision TEXT NOT NULL, "
    "prompt_tokens INTEGER, "
    "completion_tokens INTEGER, "
    "cost REAL, "
    "stored_at TEXT NOT NULL, "
    "PRIMARY KEY (request_sha256, vote))",
};

// The texts of a row are read through blob handles, whose size is known before a byte is read,
// so that a row changed in the file to hold a huge text is a miss rather than a flood of memory.
constexpr const char* kFind =
    "SELECT rowid, prompt_tokens, completion_tokens, cost FROM verdicts "
    "WHERE request_sha256 = ?1 AND vote = ?2";
// A verdict's texts are far smaller; a longer one was not stored by this program.
constexpr int kLongestAnswer = 64 << 10;
constexpr const char* kInsert =
    "INSERT OR IGNORE INTO verdicts (request_sha256, vote, evaluation, decision, prompt_tokens, "
    "completion_tokens, cost, stored_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// A failed SQLite call: its primary result code and what SQLite says of it.
struct SqlFailure {
  int code = SQLITE_ERROR;
  std::string message;
};
using SqlStatus = std::optional<SqlFailure>;

SqlFailure failure(sqlite3* db, int code) {
  return {code & 0xff, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code)};
}

// Codes that say the file itself is not a database this version can read.
bool isForeign(int code) {
  return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

SqlStatus exec(sqlite3* db, const char* sql) {
  const int code = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  return code == SQLITE_OK ? SqlStatus() : failure(db, code);
}

SqlStatus prepare(sqlite3* db, const char* sql, Statement& out) {
  sqlite3_stmt* raw = nullptr;
  const int code = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  out.reset(raw);
  return code == SQLITE_OK ? SqlStatus() : failure(db, code);
}

// Ends the statement's run and forgets its parameters when the scope ends.
struct Rewind {
  sqlite3_stmt* statement;
  ~Rewind() {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }
};

// A transaction that is rolled back unless committed.
class Transaction {
 public:
  Transaction(sqlite3* db, const char* begin) : db_(db), failed_(exec(db, begin)) {}
  ~Transaction() {
    if (!failed_ && !committed_) {
      (void)exec(db_, "ROLLBACK");
    }
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  const SqlStatus& begun() const { return failed_; }
  SqlStatus commit() {
    committed_ = true;
    return exec(db_, "COMMIT");
  }

 private:
  sqlite3* db_;
  SqlStatus failed_;
  bool committed_ = false;
};

// What a file holds: its schema version and the names of its schema objects.
struct Layout {
  int version = 0;
  std::vector<std::string> objects;
};

SqlStatus readLayout(sqlite3* db, Layout& layout) {
  layout = {};
  Statement names;
  if (auto failed = prepare(db, "SELECT name FROM sqlite_schema ORDER BY name", names)) {
    return failed;
  }
  int code = SQLITE_OK;
  while ((code = sqlite3_step(names.get())) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(names.get(), 0));
    layout.objects.emplace_back(name != nullptr ? name : "");
  }
  if (code != SQLITE_DONE) {
    return failure(db, code);
  }
  Statement version;
  if (auto failed = prepare(db, "PRAGMA user_version", version)) {
    return failed;
  }
  if (code = sqlite3_step(version.get()); code != SQLITE_ROW) {
    return failure(db, code);
  }
  layout.version = sqlite3_column_int(version.get(), 0);
  return std::nullopt;
}

bool isEmpty(const Layout& layout) {
  return layout.objects.empty();
}

// Why a file with this layout is not a cache this version can use; none when it is one, or when
// it is empty and becomes one.
std::optional<std::string> whyNotACache(const Layout& layout) {
  if (layout.version > VerdictCache::kSchemaVersion) {
    return fmt::format("its schema version {} is newer than this version's {}", layout.version,
                       VerdictCache::kSchemaVersion);
  }
  if (isEmpty(layout)) {
    return std::nullopt;
  }
  const bool ours = layout.version >= 1 && std::all_of(layout.objects.begin(), layout.objects.end(),
                                                       [](const std::string& name) {
                                                         return name == kTable || name == kKeyIndex;
                                                       });
  if (ours) {
    return std::nullopt;
  }
  return fmt::format("it holds other tables ({})", fmt::join(layout.objects, ", "));
}

// Brings an empty file or an older schema to the current one, in one transaction. Another run
// may have done so meanwhile, so the layout is read again under the write lock. A layout that
// turns out not to be a cache is reported as SQLITE_NOTADB.
SqlStatus migrate(sqlite3* db) {
  Transaction transaction(db, "BEGIN IMMEDIATE");
  if (transaction.begun()) {
    return transaction.begun();
  }
  Layout layout;
  if (auto failed = readLayout(db, layout)) {
    return failed;
  }
  if (auto why = whyNotACache(layout)) {
    return SqlFailure{SQLITE_NOTADB, *why};
  }
  const int from = isEmpty(layout) ? 0 : layout.version;
  for (int version = from; version < VerdictCache::kSchemaVersion; ++version) {
    if (auto failed = exec(db, kMigrations[static_cast<std::size_t>(version)])) {
      return failed;
    }
  }
  if (auto failed =
          exec(db, fmt::format("PRAGMA user_version = {}", VerdictCache::kSchemaVersion).c_str())) {
    return failed;
  }
  return transaction.commit();
}

// Makes sure `path` is a regular file, creating it when missing; why not otherwise. A symbolic
// link is never followed.
std::optional<std::string> regularFileAt(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    if (S_ISLNK(info.st_mode)) {
      return "it is a symbolic link";
    }
    if (!S_ISREG(info.st_mode)) {
      return "it is not a regular file";
    }
    return std::nullopt;
  }
  if (errno != ENOENT) {
    return osError("lstat", path, errno).message();
  }
  auto made = File::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (!made) {
    // Another run may have made it since.
    return made.error().osErrorCode() == EEXIST ? regularFileAt(path)
                                                : std::optional(made.error().message());
  }
  return std::nullopt;
}

void bindKey(sqlite3_stmt* statement, const VerdictKey& key) {
  sqlite3_bind_blob(statement, 1, key.requestSha256.data(),
                    static_cast<int>(key.requestSha256.size()), SQLITE_STATIC);
  sqlite3_bind_int(statement, 2, key.vote);
}

void bindText(sqlite3_stmt* statement, int index, std::string_view text) {
  sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

void bindCount(sqlite3_stmt* statement, int index, const std::optional<std::int64_t>& count) {
  if (count) {
    sqlite3_bind_int64(statement, index, *count);
  } else {
    sqlite3_bind_null(statement, index);
  }
}

std::optional<std::int64_t> columnCount(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) {
    return std::nullopt;
  }
  return sqlite3_column_int64(statement, column);
}

std::optional<double> columnCost(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) {
    return std::nullopt;
  }
  return sqlite3_column_double(statement, column);
}

struct CloseBlob {
  void operator()(sqlite3_blob* blob) const { sqlite3_blob_close(blob); }
};
using Blob = std::unique_ptr<sqlite3_blob, CloseBlob>;

// The text in `column` of row `rowid` into `out`; false, `out` untouched, when it is longer
// than kLongestAnswer.
SqlStatus readBounded(sqlite3* db, sqlite3_int64 rowid, const char* column, std::string& out,
                      bool& fits) {
  sqlite3_blob* raw = nullptr;
  const int opened = sqlite3_blob_open(db, "main", "verdicts", column, rowid, 0, &raw);
  const Blob blob(raw);
  if (opened != SQLITE_OK) {
    return failure(db, opened);
  }
  const int size = sqlite3_blob_bytes(blob.get());
  fits = size <= kLongestAnswer;
  if (!fits) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  if (const int code = sqlite3_blob_read(blob.get(), text.data(), size, 0); code != SQLITE_OK) {
    return failure(db, code);
  }
  out = std::move(text);
  return std::nullopt;
}

// Whether the run may create and change files in the folder that holds `path`: a folder it
// cannot write, or a read-only mount, cannot take a journal beside the file.
bool folderWritable(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The URI that opens `path` for reading only. Without a write-ahead log beside it nothing can
// be writing the file, and `immutable` reads it without any -shm or lock file; with one, its
// frames are read through SQLite's read-only handling.
std::string readOnlyUri(const std::string& path) {
  std::string uri = path.starts_with('/') ? "file://" : "file:";
  for (const char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      uri += fmt::format("%{:02x}", static_cast<unsigned char>(c));
    } else {
      uri += c;
    }
  }
  return uri + (exists(path + "-wal") ? "?mode=ro" : "?immutable=1");
}

std::string notUsableLine(std::string_view path, std::string_view why) {
  return fmt::format(
      "WARNING: {} is not a verdict cache this version can use ({}); the run goes on without it",
      path, why);
}

std::string readOnlyLine(std::string_view path) {
  return fmt::format(
      "WARNING: the cache {} cannot be written; it answers, but new verdicts are not kept", path);
}

std::string cannotOpenLine(std::string_view path, std::string_view why) {
  return fmt::format(
      "WARNING: the verdict cache {} cannot be opened ({}); the run goes on without it", path, why);
}

}  // namespace

Result<VerdictKey> verdictKey(std::string_view requestBody, int vote) {
  VerdictKey key;
  key.vote = vote;
  unsigned int length = 0;
  if (EVP_Digest(requestBody.data(), requestBody.size(), key.requestSha256.data(), &length,
                 EVP_sha256(), nullptr) != 1 ||
      length != key.requestSha256.size()) {
    return Error("cannot hash the request body");
  }
  return key;
}

struct VerdictCache::Connection {
  Database db;  // first, so that the statements are finalised before it closes
  Statement find;
  Statement insert;
};

VerdictCache::VerdictCache(std::string path, Warn warn, Clock& clock,
                           std::unique_ptr<Connection> connection)
    : path_(std::move(path)),
      warn_(std::move(warn)),
      clock_(clock),
      connection_(std::move(connection)) {}

VerdictCache::~VerdictCache() = default;

Result<std::unique_ptr<VerdictCache>> VerdictCache::open(std::string path, Warn warn,
                                                         Clock& clock) {
  if (auto why = regularFileAt(path)) {
    return Error(cannotOpenLine(path, *why));
  }
  // A team's shared cache may stand in a folder this run cannot write: it still answers.
  const bool readOnly = !folderWritable(path);
  sqlite3* raw = nullptr;
  const int opened =
      readOnly ? sqlite3_open_v2(readOnlyUri(path).c_str(), &raw,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW |
                                     SQLITE_OPEN_NOMUTEX,
                                 nullptr)
               : sqlite3_open_v2(path.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  auto connection = std::make_unique<Connection>();
  connection->db.reset(raw);
  sqlite3* db = raw;
  if (opened != SQLITE_OK) {
    return Error(cannotOpenLine(path, failure(db, opened).message));
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // A file is only read until it is known to be a cache or empty: nothing else is changed.
  auto refuse = [&path](const SqlFailure& failed) {
    return Error(isForeign(failed.code) ? notUsableLine(path, failed.message)
                                        : cannotOpenLine(path, failed.message));
  };
  Layout layout;
  {
    Transaction reading(db, "BEGIN");
    if (auto failed = reading.begun() ? reading.begun() : readLayout(db, layout)) {
      return refuse(*failed);
    }
  }
  if (auto why = whyNotACache(layout)) {
    return Error(notUsableLine(path, *why));
  }
  if (readOnly) {
    return openedForReading(std::move(path), std::move(warn), clock, std::move(connection),
                            isEmpty(layout) ? 0 : layout.version);
  }
  // A verdict takes about 2 KB: pages of 16 KB hold seven, where pages of 4 KB would hold one.
  // Only a new file takes the size.
  if (isEmpty(layout)) {
    (void)exec(db, "PRAGMA page_size = 16384");
  }
  // Several runs may share the file: readers and one writer at a time, without blocking each
  // other. A file that cannot be written keeps its mode and still answers.
  (void)exec(db, "PRAGMA journal_mode = WAL");
  (void)exec(db, "PRAGMA synchronous = NORMAL");
  (void)exec(db, kCacheSize);
  if (isEmpty(layout) || layout.version < kSchemaVersion) {
    if (auto failed = migrate(db)) {
      return refuse(*failed);
    }
  }
  if (auto failed = prepare(db, kFind, connection->find)) {
    return refuse(*failed);
  }
  if (auto failed = prepare(db, kInsert, connection->insert)) {
    return refuse(*failed);
  }
  return std::unique_ptr<VerdictCache>(
      new VerdictCache(std::move(path), std::move(warn), clock, std::move(connection)));
}

Result<std::unique_ptr<VerdictCache>> VerdictCache::openedForReading(
    std::string path, Warn warn, Clock& clock, std::unique_ptr<Connection> connection,
    int schemaVersion) {
  sqlite3* db = connection->db.get();
  if (schemaVersion < kSchemaVersion) {
    return Error(cannotOpenLine(path, "it cannot be written and holds no verdicts yet"));
  }
  (void)exec(db, kCacheSize);
  if (auto failed = prepare(db, kFind, connection->find)) {
    return Error(isForeign(failed->code) ? notUsableLine(path, failed->message)
                                         : cannotOpenLine(path, failed->message));
  }
  warn(readOnlyLine(path));
  std::unique_ptr<VerdictCache> cache(
      new VerdictCache(std::move(path), std::move(warn), clock, std::move(connection)));
  cache->storing_ = false;
  return cache;
}

std::optional<CachedVerdict> VerdictCache::lookup(const VerdictKey& key) {
  const std::lock_guard lock(mutex_);
  if (!connection_) {
    return std::nullopt;
  }
  std::optional<CachedVerdict> found;
  std::optional<SqlFailure> failed;
  sqlite3_int64 rowid = 0;
  {
    sqlite3_stmt* find = connection_->find.get();
    const Rewind rewind{find};
    bindKey(find, key);
    if (const int code = sqlite3_step(find); code == SQLITE_ROW) {
      rowid = sqlite3_column_int64(find, 0);
      found =
          CachedVerdict{{}, {}, columnCount(find, 1), columnCount(find, 2), columnCost(find, 3)};
    } else if (code != SQLITE_DONE) {
      failed = failure(connection_->db.get(), code);
    }
  }
  bool fits = true;
  if (found) {
    for (auto [column, text] :
         {std::pair{"evaluation", &found->evaluation}, std::pair{"decision", &found->decision}}) {
      if (!failed && fits) {
        failed = readBounded(connection_->db.get(), rowid, column, *text, fits);
      }
    }
  }
  if (failed || !fits) {
    found.reset();
  }
  // A lookup that fails for another reason is a miss: the model is asked, nothing is lost.
  if (failed && isForeign(failed->code)) {
    drop(failed->message);
  }
  return found;
}

void VerdictCache::store(const VerdictKey& key, const CachedVerdict& verdict) {
  const std::lock_guard lock(mutex_);
  if (!connection_ || !storing_) {
    return;
  }
  std::optional<SqlFailure> failed;
  {
    sqlite3_stmt* insert = connection_->insert.get();
    const Rewind rewind{insert};
    const std::string storedAt = fmt::format(
        "{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(clock_.wallNow()));
    bindKey(insert, key);
    bindText(insert, 3, verdict.evaluation);
    bindText(insert, 4, verdict.decision);
    bindCount(insert, 5, verdict.promptTokens);
    bindCount(insert, 6, verdict.completionTokens);
    if (verdict.cost) {
      sqlite3_bind_double(insert, 7, *verdict.cost);
    } else {
      sqlite3_bind_null(insert, 7);
    }
    bindText(insert, 8, storedAt);
    if (const int code = sqlite3_step(insert); code != SQLITE_DONE) {
      failed = failure(connection_->db.get(), code);
    }
  }
  if (!failed) {
    return;
  }
  if (isForeign(failed->code)) {
    drop(failed->message);
    return;
  }
  storing_ = false;
  warn_(
      fmt::format("WARNING: the verdict cache cannot be written ({}); the run goes on without "
                  "storing",
                  failed->message));
}

void VerdictCache::drop(std::string_view why) {
  connection_.reset();
  warn_(notUsableLine(path_, why));
}

void VerdictCache::countVote(bool fromCache) {
  const std::lock_guard lock(mutex_);
  ++votesSettled_;
  votesFromCache_ += fromCache;
}

void VerdictCache::countPaper(bool withoutRequest) {
  const std::lock_guard lock(mutex_);
  ++papersFiled_;
  papersWithoutRequest_ += withoutRequest;
}

std::string VerdictCache::summary() const {
  const std::lock_guard lock(mutex_);
  return fmt::format("Cache: {} of {} verdicts from {}; {} of {} papers answered without a request",
                     votesFromCache_, votesSettled_, path_, papersWithoutRequest_, papersFiled_);
}

}  // namespace quorlane::storage
