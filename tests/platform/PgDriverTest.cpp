// The PostgreSQL driver: connection loss, time-outs and credentials. The
// tests that need a server run when PX_PG_URI is set; the connect failures
// need none.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "common/StrUtil.h"
#include "platform/Database.h"
#include "platform/PgDriver.h"
#include "platform/Sql.h"
#include "support/DbTestEnv.h"
#include "support/TestSupport.h"

namespace px {
namespace {

using Ms = std::chrono::milliseconds;
using test::CaptureLog;

bool SaysReadFailure(const DbError& e) { return Contains(UpperCase(e.what()), "READ FAILURE"); }

DbConnectParams Params(const std::string& uri) {
  DbConnectParams p;
  p.connectionString = uri;
  return p;
}

// Runs f, which must throw DbError, and returns the error and how long it took.
template <class F>
std::pair<DbError, Ms> Failure(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  try {
    f();
  } catch (const DbError& e) {
    return {e, std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - t0)};
  }
  ADD_FAILURE() << "no DbError thrown";
  return {DbError("none"), Ms(0)};
}

// A listening 127.0.0.1 socket on a free port that never accepts: the
// kernel completes the handshake, then nothing is ever said.
class SilentListener {
public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int Port() const { return port_; }

private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(PgConnectTest, RefusedPortFailsAtOnceWithoutReadFailure) {
  SilentListener l;
  int port = l.Port();
  l.Close();  // now nothing listens there
  auto [e, took] = Failure([&] { PgConnection c(Params("postgresql://u:secretpw@127.0.0.1:" + std::to_string(port) + "/db")); });
  EXPECT_LT(took.count(), 1000);
  EXPECT_TRUE(StartsWith(e.what(), "Unable to open PostgreSQL database db: ")) << e.what();
  EXPECT_TRUE(Contains(e.what(), std::to_string(port))) << e.what();
  EXPECT_FALSE(Contains(e.what(), "secretpw")) << e.what();
  // A failed reconnect must not itself look like a lost connection, or the
  // service would retry from inside its own retry.
  EXPECT_FALSE(e.ConnectionLost());
  EXPECT_FALSE(SaysReadFailure(e)) << e.what();
}

TEST(PgConnectTest, SilentServerTimesOut) {
  SilentListener l;
  PgLimits limits;
  limits.connectSeconds = 2;
  auto [e, took] = Failure([&] {
    PgConnection c(Params("postgresql://u@127.0.0.1:" + std::to_string(l.Port()) + "/db"), limits);
  });
  EXPECT_GE(took.count(), 1500);
  EXPECT_LT(took.count(), 4500);
  EXPECT_TRUE(Contains(e.what(), "timeout")) << e.what();
  EXPECT_FALSE(SaysReadFailure(e)) << e.what();
}

TEST(PgConnectTest, UnknownSchemeIsRefused) {
  auto [e, took] = Failure([&] { OpenDbConnection(Params("oracle://x")); });
  EXPECT_TRUE(Contains(e.what(), "Unknown database connection string")) << e.what();
}

class PgDriverTest : public testing::Test {
protected:
  void SetUp() override {
    if (test::PgServerUri().empty()) GTEST_SKIP() << "PX_PG_URI is not set";
    db_ = std::make_unique<test::TestDatabase>("postgresql");
  }
  test::TestDatabase& Db() { return *db_; }
  std::unique_ptr<PgConnection> Connect(const PgLimits& limits = {}) {
    return std::make_unique<PgConnection>(Params(Db().ConnectionString()), limits);
  }

private:
  std::unique_ptr<test::TestDatabase> db_;
};

TEST_F(PgDriverTest, ValuesReadAsTextAndNamesAsReturned) {
  auto c = Connect();
  EXPECT_EQ(c->Dialect(), "postgresql");
  DbRows r = c->Query("select 42::int as Num, true as flag, null as \"Mixed\", 'x''y' as txt");
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.columns, (std::vector<std::string>{"num", "flag", "Mixed", "txt"}));
  EXPECT_EQ(r.rows[0], (std::vector<std::string>{"42", "t", "", "x'y"}));
  DbRows none = c->Query("select 1 as a where false");
  EXPECT_EQ(none.columns.size(), 1u);
  EXPECT_TRUE(none.rows.empty());
}

TEST_F(PgDriverTest, HasTablesAndAtomicMultiStatementExecute) {
  auto c = Connect();
  EXPECT_FALSE(c->HasTables());
  // A schema that fails half-way must leave nothing behind: a partial
  // schema would count as "has tables" and never be completed.
  EXPECT_THROW(c->Execute("create table a (x text); create table b (x no_such_type)"), DbError);
  EXPECT_FALSE(c->HasTables());
  c->Execute(SchemaSql("postgresql", "OstrPro"));
  EXPECT_TRUE(c->HasTables());
  EXPECT_EQ(c->Query("select count(*) from rdrmain").rows[0][0], "0");
}

TEST_F(PgDriverTest, MissingTableIsAnOrdinaryError) {
  auto c = Connect();
  auto [e, took] = Failure([&] { c->Query("select * from no_such_table"); });
  EXPECT_TRUE(Contains(e.what(), "no_such_table")) << e.what();
  EXPECT_FALSE(e.ConnectionLost());
  EXPECT_FALSE(SaysReadFailure(e));
  EXPECT_EQ(c->Query("select 1").rows[0][0], "1");
}

TEST_F(PgDriverTest, TerminatedSessionIsReadFailure) {
  auto c = Connect();
  auto other = Connect();
  ASSERT_EQ(c->Query("select 1").rows[0][0], "1");
  EXPECT_EQ(Db().TerminateConnections(), 2);
  auto [e, took] = Failure([&] { c->Query("select 1"); });
  EXPECT_TRUE(e.ConnectionLost()) << e.what();
  EXPECT_TRUE(StartsWith(e.what(), "READ FAILURE: ")) << e.what();
  // The connection stays dead instead of crashing or hanging.
  auto [again, took2] = Failure([&] { c->Execute("update x set y='1'"); });
  EXPECT_TRUE(again.ConnectionLost());
  EXPECT_TRUE(SaysReadFailure(again));
  // Execute notices it as well.
  auto [ex, took3] = Failure([&] { other->Execute("create table t (x text)"); });
  EXPECT_TRUE(ex.ConnectionLost()) << ex.what();
}

TEST_F(PgDriverTest, StatementTimeOutCancelsAndKeepsTheConnection) {
  PgLimits limits;
  limits.statementMs = 200;
  auto c = Connect(limits);
  auto [e, took] = Failure([&] { c->Query("select pg_sleep(3)"); });
  EXPECT_LT(took.count(), 2000);
  EXPECT_TRUE(Contains(e.what(), "statement timeout")) << e.what();
  EXPECT_FALSE(e.ConnectionLost());
  EXPECT_EQ(c->Query("select 1").rows[0][0], "1");
}

TEST_F(PgDriverTest, SilentServerDuringStatementIsReadFailure) {
  PgLimits limits;
  limits.statementMs = 200;
  limits.replyGraceMs = 200;
  auto c = Connect(limits);
  c->Execute("SET statement_timeout = 0");  // the server would wait for ever
  auto [e, took] = Failure([&] { c->Query("select pg_sleep(10)"); });
  EXPECT_GE(took.count(), 350);
  EXPECT_LT(took.count(), 2000);
  EXPECT_TRUE(e.ConnectionLost()) << e.what();
  EXPECT_TRUE(StartsWith(e.what(), "READ FAILURE: no answer")) << e.what();
}

// The service's sequence: lose the server, fail, reopen once it is back.
TEST_F(PgDriverTest, DatabaseReconnectsAfterOutage) {
  CaptureLog log;
  TDatabase db(Db().Resolver(), Db().Dir().Path(), &log);
  db.DatabaseName = "GDB1";
  db.AliasName = "OstrPro";
  db.Open();
  EXPECT_TRUE(log.Has("Schema created in empty database GDB1 (OstrPro)")) << log.Dump();
  TQuery q(&db);
  q.SQL = "select count(*) as n from rdrmain";
  q.Open();
  EXPECT_EQ(q.FieldByName("n"), "0");

  Db().BlockConnections(true);
  auto [lost, t1] = Failure([&] { q.Open(); });
  EXPECT_TRUE(lost.ConnectionLost()) << lost.what();
  EXPECT_TRUE(SaysReadFailure(lost));
  EXPECT_FALSE(db.Connected());
  auto [refused, t2] = Failure([&] { db.Open(); });
  EXPECT_FALSE(refused.ConnectionLost()) << refused.what();
  EXPECT_FALSE(SaysReadFailure(refused)) << refused.what();
  EXPECT_TRUE(Contains(refused.what(), "not permitted to log in")) << refused.what();

  // A statement does not reconnect behind the owner's back.
  auto [closed, t3] = Failure([&] { q.Open(); });
  EXPECT_FALSE(SaysReadFailure(closed)) << closed.what();

  Db().BlockConnections(false);
  db.Open();
  q.Open();
  EXPECT_EQ(q.FieldByName("n"), "0");
}

TEST_F(PgDriverTest, CredentialsReachTheServerWhenTheUriHasNoUser) {
  const std::string role = Db().Name() + "_op";
  const std::string password = "p'w d";  // quote and blank travel as keywords, not in the URI
  Db().Exec("CREATE ROLE " + role + " LOGIN PASSWORD " + SqlQuote(password));
  Db().Exec("CREATE SCHEMA " + role + " AUTHORIZATION " + role);
  const std::string bare = test::PgUriWithoutUser(Db().ConnectionString());
  ASSERT_FALSE(Contains(bare, "@")) << bare;
  auto currentUser = [&](const std::string& uri, std::vector<std::string> params) {
    TDatabase db([uri](const std::string&) { return uri; }, Db().Dir().Path());
    db.AliasName = "OstrPro";
    db.Params = std::move(params);
    db.Open();
    TQuery q(&db);
    q.SQL = "select current_user as u";
    q.Open();
    return q.FieldByName("u");
  };
  EXPECT_EQ(currentUser(bare, {"User Name=" + role, "Password=" + password}), role);
  // A user in the URI wins over the credentials file.
  EXPECT_NE(currentUser(Db().ConnectionString(), {"User Name=" + role, "Password=" + password}), role);

  auto [e, took] = Failure([&] { currentUser(bare, {"User Name=" + role, "Password=wrong"}); });
  EXPECT_TRUE(Contains(e.what(), "password authentication failed")) << e.what();
  EXPECT_FALSE(Contains(e.what(), "wrong")) << e.what();
  EXPECT_FALSE(e.ConnectionLost());
  EXPECT_FALSE(SaysReadFailure(e));
  Db().Exec("DROP SCHEMA " + role + " CASCADE; DROP ROLE " + role);
}


// Rows are inserted by position, so both dialects must agree on every
// table's columns and their order.
TEST_F(PgDriverTest, SchemaMatchesSqliteColumnForColumn) {
  test::TestDatabase lite("sqlite");
  for (const char* alias : {"OstrPro", "OstrTimeSQL"}) {
    lite.CreateSchema(alias);
    Db().CreateSchema(alias);
  }
  DbRows tables = lite.Query("select name from sqlite_master where type='table' order by name");
  ASSERT_EQ(tables.rows.size(), 14u);
  EXPECT_EQ(Db().Scalar("select count(*) from pg_tables where schemaname = current_schema()"), "14");
  for (const auto& t : tables.rows) {
    std::vector<std::string> a = lite.Query("select * from " + t[0] + " where 1=0").columns;
    std::vector<std::string> b = Db().Query("select * from " + t[0] + " where 1=0").columns;
    for (auto& c : a) c = LowerCase(c);
    EXPECT_EQ(a, b) << t[0];
  }
}

}  // namespace
}  // namespace px
