#pragma once
// What every authenticated request needs: the live session of its token and the session's
// user, read in one statement, so one round trip to the database.

#include <array>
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

#include "models/record.hpp"
#include "models/session.hpp"
#include "models/user.hpp"

namespace drovanel::models {

struct SessionUser {
  Session session;
  User user;
};

// Threads that look sessions up, each running one statement at a time for every lookup waiting
// when it starts (up to kSessionLookupBatch). A lone lookup goes at once; under load the
// database answers one statement for many requests. One thread makes the largest groups: on two
// cores that served the most requests.
inline constexpr std::size_t kSessionLookupsInFlight = 1;
// The most tokens one statement looks up.
inline constexpr std::size_t kSessionLookupBatch = 16;

// GetLiveSession and GetUserByID together, for many threads at once (thread-safe). Every
// lookup is answered by a statement that started after it was asked.
class SessionUserLookup {
 public:
  SessionUserLookup(std::shared_ptr<db::Pool> db, std::chrono::seconds idleTimeout,
                    std::size_t threads = kSessionLookupsInFlight);
  // Answers what is still queued, then ends the lookup threads.
  ~SessionUserLookup();
  SessionUserLookup(const SessionUserLookup&) = delete;
  SessionUserLookup& operator=(const SessionUserLookup&) = delete;

  // The row of the token's live session joined with its user, or the statement's error.
  using Row = Result<db::Row>;
  // Starts a lookup without waiting for it: `done` is called once, on a lookup thread, with its
  // row. It must not block.
  void lookup(std::string_view token, std::function<void(Row)> done);
  // The session and user of a looked-up row. An ended session, or one whose user is gone, gives
  // the no-row error; a failed statement, its error. Keeps last_activity current, writing it
  // only when it is kSessionTouchInterval old.
  Result<SessionUser> complete(std::string_view token, const Row& row);
  // Both, waiting for the row.
  Result<SessionUser> find(std::string_view token);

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
  // The statement for 1, 2, 4, 8 and 16 tokens; a batch is padded to the next size by repeating
  // its last token, so each connection prepares at most five.
  std::array<std::string, 5> sql_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Pending> queue_;
  std::size_t idleThreads_ = 0;  // lookup threads waiting for work
  bool stopping_ = false;
  Stats stats_;
  std::vector<std::thread> threads_;
};

}  // namespace drovanel::models
