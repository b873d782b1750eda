#pragma once
// The session lookups of authenticated requests, put together: a request's lookup starts on the
// I/O thread before a handler thread is taken for it, and one statement answers the lookups of
// many concurrent requests.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "models/session_user.hpp"

namespace drovanel::middleware {

// Threads that look sessions up, each running one statement at a time for every lookup waiting
// when it starts (up to models::kSessionLookupBatch). A lone lookup goes at once; under load the
// database answers one statement for many requests. One thread makes the largest groups: on two
// cores that served the most requests.
inline constexpr std::size_t kSessionLookupsInFlight = 1;

// models::FindLiveSessionUsers for many threads at once (thread-safe). Every lookup is answered
// by a statement that started after it was asked.
class SessionLookup {
 public:
  SessionLookup(std::shared_ptr<db::Pool> db, std::chrono::seconds idleTimeout,
                std::size_t threads = kSessionLookupsInFlight);
  // Answers what is still queued, then ends the lookup threads.
  ~SessionLookup();
  SessionLookup(const SessionLookup&) = delete;
  SessionLookup& operator=(const SessionLookup&) = delete;

  // The row of the token's live session joined with its user, or the statement's error.
  using Row = Result<db::Row>;
  // Starts a lookup without waiting for it: `done` is called once, on a lookup thread, with its
  // row. It must not block.
  void lookup(std::string_view token, std::function<void(Row)> done);
  // The session and user of a looked-up row. An ended session, or one whose user is gone, gives
  // the no-row error; a failed statement, its error. Keeps last_activity current.
  Result<models::SessionUser> complete(std::string_view token, const Row& row);
  // Both, waiting for the row.
  Result<models::SessionUser> find(std::string_view token);

  struct Stats {
    std::uint64_t lookups = 0;
    std::uint64_t statements = 0;
  };
  Stats stats() const;

 private:
  struct Pending {
    std::string id;  // the token's stored form
    std::function<void(Row)> done;
  };
  void run();
  // One statement for the batch; every lookup in it gets its answer.
  void answer(std::vector<Pending>& batch);

  const std::shared_ptr<db::Pool> db_;
  const std::chrono::seconds idleTimeout_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Pending> queue_;
  std::size_t idleThreads_ = 0;  // lookup threads waiting for work
  bool stopping_ = false;
  Stats stats_;
  std::vector<std::thread> threads_;
};

}  // namespace drovanel::middleware
