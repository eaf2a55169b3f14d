// REST API paging benchmark: how many pages of GET /api/v1/transactions a
// second one caller gets, paging forward by cursor through a table of
// stored transactions, over one kept-alive connection to the web server
// with the loop on its own thread (the service's arrangement: every page is
// read on the loop, its JSON written on the web server's thread). Also the
// longest the loop was held by one page, which is what the engine and the
// store wait for meanwhile.
//
//   bench_apipages [--rows 100000] [--seconds 5] [--pg URI]
//
// SQLite in a fresh folder under /tmp; with --pg (or PX_PG_URI set) the
// same run follows on PostgreSQL in a schema of its own, dropped afterwards.
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BenchKit.h"
#include "common/Format.h"
#include "events/TransactionEvent.h"
#include "platform/DbDriver.h"
#include "platform/EventLoop.h"
#include "service/ServiceContext.h"
#include "service/ServiceDb.h"
#include "service/ServiceLog.h"
#include "service/Settings.h"
#include "web/WebServer.h"

using namespace px;
using bench::Percentile;
using Clk = std::chrono::steady_clock;

namespace {

struct Options {
  int rows = 100000, seconds = 5;
  std::string pg;
};

struct Result {
  double pages = 0, rowsPerSec = 0, p50 = 0, p99 = 0, loopHeld = 0;
  bool ok = false;
};

class QuietLog : public ILog {
 public:
  void WriteLog(int level, const std::string& text) override {
    if (level == 999) std::fprintf(stderr, "log: %s\n", text.c_str());
  }
};

// Pages forward from the start for `seconds`, starting over at the end.
Result Page(int port, int limit, int seconds) {
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);
  const httplib::Headers auth{{"Authorization", "Bearer bench-0123456789abcdef"}};
  std::vector<double> ms;
  long long rows = 0;
  std::string next = "0";
  const auto start = Clk::now(), end = start + std::chrono::seconds(seconds);
  Result r;
  r.ok = true;
  while (Clk::now() < end) {
    const auto t = Clk::now();
    auto res = c.Get(("/api/v1/transactions?after=" + next + "&limit=" + std::to_string(limit)).c_str(), auth);
    ms.push_back(std::chrono::duration<double, std::milli>(Clk::now() - t).count());
    if (!res || res->status != 200) {
      std::fprintf(stderr, "page refused: %d\n", res ? res->status : -1);
      r.ok = false;
      break;
    }
    const size_t at = res->body.rfind("\"next\":\"");
    const std::string n = res->body.substr(at + 8, res->body.size() - at - 8 - 2);
    const long long items = std::count(res->body.begin(), res->body.end(), '{') - 1;  // less the page's own
    rows += items;
    next = n == next ? "0" : n;  // an empty page: from the start again
  }
  const double wall = std::chrono::duration<double>(Clk::now() - start).count();
  r.pages = static_cast<double>(ms.size()) / wall;
  r.rowsPerSec = static_cast<double>(rows) / wall;
  r.p50 = Percentile(ms, 0.5);
  r.p99 = Percentile(ms, 0.99);
  return r;
}

std::vector<Result> RunOnce(const Options& o, const std::string& connection, const std::string& dir,
                            const std::string& what) {
  std::printf("%s: %d stored transactions\n", what.c_str(), o.rows);
  QuietLog log;
  ServiceSettings settings;
  settings.AppDir = dir + "/";
  settings.DbOstrPro = settings.DbOstrTimeSQL = connection;
  EventLoop loop;
  ServiceContext ctx;
  ctx.loop = &loop;
  ctx.clock = SystemClock::Instance();
  ctx.settings = &settings;
  ServiceDb db(settings, log, ctx.clock);
  if (!db.SQLDB_Connect(false)) return {};
  ctx.db = &db;
  db.RunSQL(db.Query1, TransactionEvent::TableSql(db.Database1.Dialect()), false);
  std::vector<std::vector<std::string>> batch;
  for (int i = 0; i < o.rows; ++i) {
    batch.push_back({Format("T%d", i), Format("%2.2d%2.2d00", i / 60 % 24, i % 60), Format("%6.6d", i % 2000),
                     "20261209", Format("Door%2.2d", i % 40 + 1), "", "Holder Name", Format("S%4.4d", i % 2000)});
    if (batch.size() == 1000 || i + 1 == o.rows) {
      db.RunSQL(
          db.Query1,
          "begin;\n" +
              TransactionEvent::InsertSql(batch, std::vector<std::string>(batch.size(), "Normal In"), 0, batch.size()) +
              ";\ncommit",
          false);
      batch.clear();
    }
  }
  std::thread loopThread([&] { loop.Run(); });
  WebOptions wo;
  wo.anyPort = true;
  ApiOptions api;
  api.tokens = {{"bench", "bench-0123456789abcdef", false}};
  api.callsPerMinute = 100000000;
  WebServer web(loop, ctx, log, wo, api);
  std::vector<Result> out;
  if (web.Start()) {
    for (int limit : {100, 1000}) {
      // How long the loop is held: an empty step handed to it every
      // millisecond waits at most that long.
      std::atomic<bool> paging{true};
      double held = 0;
      std::thread probe([&] {
        while (paging) {
          const auto t = Clk::now();
          loop.Synchronize([] {});
          held = std::max(held, std::chrono::duration<double, std::milli>(Clk::now() - t).count());
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
      Result r = Page(web.Port(), limit, o.seconds);
      paging = false;
      probe.join();
      r.loopHeld = held;
      std::printf("  limit %-5d %8.1f pages/s %10.0f rows/s  p50 %.2f ms  p99 %.2f ms  loop held at most %.1f ms%s\n",
                  limit, r.pages, r.rowsPerSec, r.p50, r.p99, r.loopHeld, r.ok ? "" : "  (FAILED)");
      out.push_back(r);
    }
    web.Stop();
  }
  loop.Stop();
  loopThread.join();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const char* env = std::getenv("PX_PG_URI")) o.pg = env;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--rows" && v) o.rows = std::atoi(argv[++i]);
    else if (a == "--seconds" && v) o.seconds = std::atoi(argv[++i]);
    else if (a == "--pg" && v) o.pg = argv[++i];
    else {
      std::fprintf(stderr, "usage: bench_apipages [--rows N] [--seconds N] [--pg URI]\n");
      return 1;
    }
  }
  char tmpl[] = "/tmp/pxapipages.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  bool ok = !RunOnce(o, "sqlite:" + dir + "/OstrPro.db", dir, "SQLite").empty();
  if (!o.pg.empty()) {
    const std::string schema = Format("pxapipages_%d", static_cast<int>(getpid()));
    DbConnectParams p;
    p.connectionString = o.pg;
    try {
      auto admin = OpenDbConnection(p);
      admin->Execute("create schema " + schema);
      const std::string uri =
          o.pg + (o.pg.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + schema;
      ok = !RunOnce(o, uri, dir, "PostgreSQL schema " + schema).empty() && ok;
      admin->Execute("drop schema " + schema + " cascade");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "PostgreSQL run skipped: %s\n", e.what());
    }
  }
  std::filesystem::remove_all(dir);
  return ok ? 0 : 2;
}
