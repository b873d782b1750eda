#pragma once
// What every authenticated request needs: the live session of its token and the session's
// user, read in one statement, so one round trip to the database.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "models/record.hpp"
#include "models/session.hpp"
#include "models/user.hpp"

namespace drovanel::models {

struct SessionUser {
  Session session;
  User user;
};

// Session lookups at the database at once. A lookup that finds fewer out goes at once; the
// others wait and go together in one statement as soon as one comes back. So a lone request
// waits for nothing, and under load the database answers one statement for many requests. One
// at a time makes the largest groups: on two cores that served the most requests.
inline constexpr std::size_t kSessionLookupsInFlight = 1;
// The most tokens one statement looks up.
inline constexpr std::size_t kSessionLookupBatch = 16;

// GetLiveSession and GetUserByID together, for many threads at once (thread-safe). Every
// lookup is answered by a statement that started after it was asked.
class SessionUserLookup {
 public:
  SessionUserLookup(std::shared_ptr<db::Pool> db, std::chrono::seconds idleTimeout,
                    std::size_t inFlight = kSessionLookupsInFlight);

  // The token's live session and its user. An ended session, or one whose user is gone, gives
  // the no-row error; a failed statement, its error. Keeps last_activity current, writing it
  // only when it is kSessionTouchInterval old.
  Result<SessionUser> find(std::string_view token);

  struct Stats {
    std::uint64_t lookups = 0;
    std::uint64_t statements = 0;
  };
  Stats stats() const;

 private:
  struct Waiter;
  // Uses a place taken in running_: one statement for the lookups at the front of the queue (if
  // any are left), then frees the place for the next in line. Called without mu_.
  void runBatch();
  // Gives a free place to the lookup at the front of the queue, if there is one; mu_ held.
  void handOnPlace();

  const std::shared_ptr<db::Pool> db_;
  const std::chrono::seconds idleTimeout_;
  const std::size_t inFlight_;
  // The statement for 1, 2, 4, 8 and 16 tokens; a batch is padded to the next size by repeating
  // its last token, so each connection prepares at most five.
  std::array<std::string, 5> sql_;
  // Guards the queue, the places and the counts. A lookup waits on a lock and condition of its
  // own, so an answered group wakes without all taking this one in turn.
  mutable std::mutex mu_;
  std::deque<Waiter*> queue_;
  std::size_t running_ = 0;  // places taken: statements running or handed on
  Stats stats_;
};

}  // namespace drovanel::models
