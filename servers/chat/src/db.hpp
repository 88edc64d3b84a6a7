#pragma once

// A thin layer over SQLite: one connection, prepared statements with bound
// parameters only, transactions, and the versioned schema migrations.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace oru::chat {

using DbValue = std::variant<std::nullptr_t, std::int64_t, std::string>;

class Statement {
public:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    Statement& bind(int index, std::int64_t v);
    Statement& bind(int index, std::uint64_t v) { return bind(index, static_cast<std::int64_t>(v)); }
    Statement& bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
    Statement& bind(int index, bool v) { return bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }
    Statement& bind(int index, std::string_view v);
    Statement& bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
    Statement& bind(int index, const char* v) { return bind(index, std::string_view(v)); }
    Statement& bind(int index, std::nullptr_t);
    template <class T>
    Statement& bind(int index, const std::optional<T>& v) {
        if (v) return bind(index, *v);
        return bind(index, nullptr);
    }

    // One row; false at the end. Throws DbError on failure.
    bool step();
    // Runs to the end.
    void run();

    std::int64_t i64(int col) const;
    std::uint64_t u64(int col) const { return static_cast<std::uint64_t>(i64(col)); }
    std::string text(int col) const;
    bool is_null(int col) const;
    std::optional<std::int64_t> opt_i64(int col) const;
    std::optional<std::string> opt_text(int col) const;

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

struct DbError {
    std::string message;
};

class Database {
public:
    // Opens (creating when missing) the database file in WAL mode and brings the
    // schema to the newest version.
    [[nodiscard]] static std::expected<Database*, std::string> open(const std::string& path);
    ~Database();

    Statement prepare(std::string_view sql);
    void exec(std::string_view sql);
    std::int64_t changes() const;
    int schema_version();

    // A transaction that rolls back unless committed.
    class Transaction {
    public:
        explicit Transaction(Database& db);
        ~Transaction();
        void commit();

    private:
        Database& db_;
        bool done_ = false;
    };

private:
    explicit Database(sqlite3* db) : db_(db) {}
    void migrate();
    sqlite3* db_;
};

}  // namespace oru::chat
