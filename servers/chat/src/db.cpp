#include "db.hpp"

#include "schema.hpp"

#include <sqlite3.h>

#include <stdexcept>

namespace oru::chat {

namespace {
[[noreturn]] void fail(sqlite3* db) { throw DbError{sqlite3_errmsg(db)}; }
}  // namespace

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::int64_t v) {
    if (sqlite3_bind_int64(stmt_, index, v) != SQLITE_OK) fail(db_);
    return *this;
}
Statement& Statement::bind(int index, std::string_view v) {
    // SQLITE_TRANSIENT has SQLite copy the bytes at once, so the caller's string may end before
    // the statement runs.
    if (sqlite3_bind_text(stmt_, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) != SQLITE_OK) fail(db_);
    return *this;
}
Statement& Statement::bind(int index, std::nullptr_t) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail(db_);
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_);
}
void Statement::run() {
    while (step()) {}
}

std::int64_t Statement::i64(int col) const { return sqlite3_column_int64(stmt_, col); }
std::string Statement::text(int col) const {
    // The text is fetched before its length: sqlite3_column_text may convert the value, and the
    // byte count then fits the converted form. Building the string by length keeps embedded zero
    // bytes; NULL gives an empty string, which opt_text tells apart.
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}
bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::optional<std::int64_t> Statement::opt_i64(int col) const {
    if (is_null(col)) return std::nullopt;
    return i64(col);
}
std::optional<std::string> Statement::opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return text(col);
}

std::expected<Database*, std::string> Database::open(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
        // SQLite can hand back a handle even when opening fails; it carries the message and still
        // has to be closed, and closing null does nothing.
        sqlite3_close(db);
        return std::unexpected(msg);
    }
    auto* d = new Database(db);
    try {
        d->exec("PRAGMA journal_mode=WAL");
        d->exec("PRAGMA synchronous=NORMAL");
        d->exec("PRAGMA foreign_keys=ON");
        d->exec("PRAGMA busy_timeout=5000");
        d->migrate();
    } catch (const DbError& e) {
        delete d;
        return std::unexpected(e.message);
    }
    // The caller owns the returned pointer and must delete it.
    return d;
}

Database::~Database() { sqlite3_close(db_); }

Statement Database::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) fail(db_);
    return Statement(db_, stmt);
}

void Database::exec(std::string_view sql) {
    std::string s(sql);
    char* err = nullptr;
    if (sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "error";
        sqlite3_free(err);
        throw DbError{msg};
    }
}

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

int Database::schema_version() {
    auto st = prepare("PRAGMA user_version");
    st.step();
    return static_cast<int>(st.i64(0));
}

// Each migration runs in its own transaction together with the version bump, so a
// crash leaves the database at one version or the next, never between.
void Database::migrate() {
    auto steps = schema_migrations();
    // The version is the index of the next step: at version 2 with five steps, steps 2, 3 and 4
    // run and leave version 5. Steps may therefore only be appended; reordering them would break
    // existing databases.
    for (int v = schema_version(); v < static_cast<int>(steps.size()); ++v) {
        Transaction tx(*this);
        exec(steps[static_cast<std::size_t>(v)]);
        exec("PRAGMA user_version=" + std::to_string(v + 1));
        tx.commit();
    }
}

// IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and not
// at the first write. SQLite does not nest BEGIN, so only one Transaction may be open at a time.
Database::Transaction::Transaction(Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }
Database::Transaction::~Transaction() {
    if (!done_) {
        try {
            db_.exec("ROLLBACK");
        } catch (const DbError&) {}
    }
}
void Database::Transaction::commit() {
    db_.exec("COMMIT");
    // Set only after COMMIT succeeded; when it throws, the destructor still rolls back.
    done_ = true;
}

}  // namespace oru::chat
