// A thin layer over SQLite: one connection, cached prepared statements, values bound as
// parameters only (no SQL text is ever built from outside input).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zelvo::devserver {

class DbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Db;

// A bound statement being stepped through. It is reset (and its bindings cleared) when it
// goes out of scope, so the cached statement can be used again.
class Query {
 public:
  Query(Db& db, sqlite3_stmt* stmt) : db_(&db), stmt_(stmt) {}
  Query(Query&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query();

  // Advances to the next row; false when there is none.
  bool next();
  int64_t integer(int col) const;
  double real(int col) const;
  std::string text(int col) const;
  bool is_null(int col) const;
  // The column as JSON: null, an integer, a floating-point number or a string.
  Json value(int col) const;
  // The same by the column's name (its alias, if it has one), for rows of many columns
  // whose order is easy to get wrong.
  int column(std::string_view name) const;
  int64_t integer(std::string_view name) const { return integer(column(name)); }
  double real(std::string_view name) const { return real(column(name)); }
  std::string text(std::string_view name) const { return text(column(name)); }
  Json value(std::string_view name) const { return value(column(name)); }

  void bind(int index, int64_t v);
  void bind(int index, int v) { bind(index, static_cast<int64_t>(v)); }
  void bind(int index, double v);
  void bind(int index, std::string_view v);
  void bind(int index, const std::string& v) { bind(index, std::string_view(v)); }
  void bind(int index, const char* v) { bind(index, std::string_view(v)); }
  void bind(int index, std::nullptr_t);
  template <class T>
  void bind(int index, const std::optional<T>& v) {
    if (v)
      bind(index, *v);
    else
      bind(index, nullptr);
  }

 private:
  Db* db_;
  sqlite3_stmt* stmt_;
};

class Db {
 public:
  // Opens the database; ":memory:" keeps everything in memory, a file is put in WAL mode.
  explicit Db(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs SQL text without parameters (the schema, pragmas, transaction control).
  void exec(const char* sql);

  template <class... A>
  Query query(std::string_view sql, const A&... args) {
    Query q(*this, prepare(sql));
    int i = 0;
    (q.bind(++i, args), ...);
    return q;
  }
  // Runs a statement that returns no rows.
  template <class... A>
  void run(std::string_view sql, const A&... args) {
    auto q = query(sql, args...);
    q.next();
  }
  // The first column of the first row, or nullopt when there is no row.
  template <class... A>
  std::optional<Json> scalar(std::string_view sql, const A&... args) {
    auto q = query(sql, args...);
    if (!q.next()) return std::nullopt;
    return q.value(0);
  }

  int64_t last_insert_id() const;
  int changes() const;
  [[noreturn]] void fail(const char* what) const;

 private:
  sqlite3_stmt* prepare(std::string_view sql);

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// BEGIN IMMEDIATE … COMMIT, rolled back when left through an exception.
class Transaction {
 public:
  explicit Transaction(Db& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (!done_) {
      try {
        db_.exec("ROLLBACK");
      } catch (...) {
      }
    }
  }
  void commit() {
    db_.exec("COMMIT");
    done_ = true;
  }

 private:
  Db& db_;
  bool done_ = false;
};

}  // namespace zelvo::devserver
