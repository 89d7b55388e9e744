#pragma once
// A PostgreSQL schema of its own for each test, in the database OMBREL_TEST_POSTGRES_URL names
// (scripts/postgres start prints such a URL; scripts/test sets it), so that tests run side by side
// on one server. Without that variable the tests that need it are skipped.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombrel::service::test {

inline std::optional<std::string> testPostgresUrl() {
  const char* url = std::getenv("OMBREL_TEST_POSTGRES_URL");
  if (!url || !*url) return std::nullopt;
  return std::string(url);
}

inline constexpr const char* kNoPostgres =
    "OMBREL_TEST_POSTGRES_URL is not set: start a throw-away server with "
    "`scripts/postgres start DIR` and export the URL it prints (scripts/test does both)";

// A schema created for one test and dropped with it; url() connects with it as the search path,
// so the tables the service makes land there.
class TestSchema {
 public:
  explicit TestSchema(const std::string& serverUrl) : _serverUrl(serverUrl) {
    unsigned char raw[8];
    RAND_bytes(raw, sizeof raw);
    static constexpr char hex[] = "0123456789abcdef";
    _name = "test_";
    for (unsigned char c : raw) {
      _name += hex[c >> 4];
      _name += hex[c & 15];
    }
    // An identifier cannot be a bound parameter; this one is made of hex digits here.
    exec("CREATE SCHEMA " + _name);
    _url = _serverUrl + (_serverUrl.find('?') == std::string::npos ? "?" : "&") +
           "options=-csearch_path%3D" + _name;
  }
  ~TestSchema() {
    try {
      exec("DROP SCHEMA " + _name + " CASCADE");
    } catch (const std::exception&) {
      // Left for the throw-away server to take with it.
    }
  }
  TestSchema(const TestSchema&) = delete;
  TestSchema& operator=(const TestSchema&) = delete;

  const std::string& url() const { return _url; }

  // Runs one statement in this schema, with `params` bound to $1, $2...; the first column of the
  // first row, or "".
  std::string query(const std::string& sql, const std::vector<std::string>& params = {}) const {
    return run(_url, sql, params);
  }

 private:
  void exec(const std::string& sql) const { run(_serverUrl, sql); }

  static std::string run(const std::string& url, const std::string& sql,
                         const std::vector<std::string>& params = {}) {
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(url.c_str()), &PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK)
      throw std::runtime_error(std::string("cannot connect: ") + PQerrorMessage(conn.get()));
    PQsetNoticeProcessor(
        conn.get(), [](void*, const char*) {}, nullptr);  // "drop cascades to"
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    std::unique_ptr<PGresult, decltype(&PQclear)> r(
        PQexecParams(conn.get(), sql.c_str(), static_cast<int>(values.size()), nullptr,
                     values.data(), nullptr, nullptr, 0),
        &PQclear);
    const auto status = PQresultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
      throw std::runtime_error(sql + ": " + PQerrorMessage(conn.get()));
    return PQntuples(r.get()) > 0 ? PQgetvalue(r.get(), 0, 0) : "";
  }

  std::string _serverUrl;
  std::string _name;
  std::string _url;
};

// A test on its own schema; skipped without a server.
class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto server = testPostgresUrl();
    if (!server) GTEST_SKIP() << kNoPostgres;
    schema = std::make_unique<TestSchema>(*server);
  }

  std::unique_ptr<TestSchema> schema;
};

}  // namespace ombrel::service::test
