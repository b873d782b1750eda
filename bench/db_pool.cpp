// Statements per second through the database pool at several numbers of concurrent callers,
// against a throwaway MariaDB. Not part of the test run: build and run it with db_pool.sh.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "fixtures/mariadb.hpp"

using namespace drovanel;
using Clock = std::chrono::steady_clock;

namespace {

// These are completed statements per wall-clock second, failed statements, and pool waits that
// happened during one run.
struct Figure {
  double perSecond;
  std::uint64_t errors;
  std::uint64_t waits;
};

// Each caller runs the statement in a loop for the duration.
template <class F>
Figure measure(db::Pool& pool, int callers, std::chrono::milliseconds duration, F statement) {
  // done and errors are atomic because every caller thread adds its own totals to them.
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0}, errors{0};
  // waitCount is cumulative over the pool's life, so the figure is its difference across this run.
  const auto waitsBefore = pool.stats().waitCount;
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < callers; ++c) {
    // c is copied so each thread keeps its own index. The rest is shared by reference, which holds
    // because all threads are joined before measure returns.
    threads.emplace_back([&, c] {
      std::uint64_t n = 0, bad = 0;
      // A relaxed load is enough, since stop only has to be seen eventually, and join orders the
      // totals.
      for (std::uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        if (statement(c, i)) {
          ++n;
        } else {
          ++bad;
        }
      }
      // Each thread counts locally and adds once at the end, which keeps atomic contention out of
      // the timed loop.
      done += n;
      errors += bad;
    });
  }
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& t : threads) t.join();
  // The time is taken after the joins, so it includes statements still running when stop was set.
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return Figure{static_cast<double>(done) / secs, errors, pool.stats().waitCount - waitsBefore};
}

}  // namespace

int main(int argc, char** argv) {
  // The first argument is milliseconds per measurement. A non-numeric argument gives 0 through
  // atoi.
  const auto duration = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) : 3000);
  testing::MariaDB server;
  const db::ConnParams params = server.freshDatabase();
  // The panel runs with 25 open and 5 idle; a second argument changes the idle limit for comparison.
  const int maxIdle = argc > 2 ? std::atoi(argv[2]) : 5;
  auto pool = db::openPool(params, 25, maxIdle);
  if (!pool) {
    std::fprintf(stderr, "open pool: %s\n", pool.error().message().c_str());
    return 1;
  }
  db::Pool& db = **pool;
  (void)db.exec("CREATE TABLE bench (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY, email VARCHAR(255) NOT NULL, "
                "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)");
  // The 1,000 inserts on a fresh table give ids 1..1000, the range both statements draw from.
  for (int i = 0; i < 1000; ++i) (void)db.exec("INSERT INTO bench (email) VALUES (?)", "user" + std::to_string(i));

  // New server connections during a measurement show connection churn in the pool.
  auto connections = [&] {
    // Row 0, column 1 holds the counter of connections the server has accepted since start.
    return std::stoull(server.query("SHOW GLOBAL STATUS LIKE 'Connections'")[0][1].value_or("0"));
  };
  std::printf("%-8s %-34s %12s %8s %8s %8s\n", "callers", "statement", "stmts/s", "errors", "waits", "opened");
  for (int callers : {16, 64}) {
    auto c0 = connections();
    // The id stays in 1..1000. For example, c=1 and i=0 gives 7919 % 1000 = 919, so id 920. The
    // multiplier spreads the callers' starting rows apart.
    auto read = measure(db, callers, duration, [&](int c, std::uint64_t i) {
      return db.queryRow("SELECT id, email, created_at FROM bench WHERE id = ?", 1 + (c * 7919 + i) % 1000).ok();
    });
    auto c1 = connections();
    std::printf("%-8d %-34s %12.0f %8llu %8llu %8llu\n", callers, "point SELECT by primary key", read.perSecond,
                static_cast<unsigned long long>(read.errors), static_cast<unsigned long long>(read.waits), c1 - c0 - 1);
    auto write = measure(db, callers, duration, [&](int, std::uint64_t i) {
      // The id depends only on i, so callers at the same step update the same row and contend for
      // it.
      return db.exec("UPDATE bench SET email = ? WHERE id = ?", "u" + std::to_string(i), 1 + i % 1000).ok();
    });
    auto c2 = connections();
    std::printf("%-8d %-34s %12.0f %8llu %8llu %8llu\n", callers, "UPDATE by primary key", write.perSecond,
                static_cast<unsigned long long>(write.errors), static_cast<unsigned long long>(write.waits), c2 - c1 - 1);
  }
  // staleClosed and maxIdleClosed are totals over both caller counts and both statement kinds.
  const auto s = db.stats();
  std::printf("pool after the run: %d open, %d idle; closed while idle by the server %llu, over the idle limit %llu\n", s.open, s.idle, static_cast<unsigned long long>(s.staleClosed), static_cast<unsigned long long>(s.maxIdleClosed));
  return 0;
}
