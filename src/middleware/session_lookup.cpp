/*
 * Groups session lookups from many threads into single statements. lookup hashes the token and
 * queues it with its callback under mu_. Worker threads started by the constructor sleep on wake_,
 * take up to models::kSessionLookupBatch pending lookups at a time, and answer them with one
 * FindLiveSessionUsers call made outside the lock. find joins lookup and complete for callers that
 * may block. The destructor sets stopping_, and each worker returns only once the queue is empty.
 */
#include "middleware/session_lookup.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/crypto.hpp"

namespace drovanel::middleware {

SessionLookup::SessionLookup(std::shared_ptr<db::Pool> db, std::chrono::seconds idleTimeout, std::size_t threads)
    : db_(std::move(db)), idleTimeout_(idleTimeout) {
  // At least one worker starts even when threads is 0, so queued lookups always have a thread to
  // answer them.
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { run(); });
}

SessionLookup::~SessionLookup() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

SessionLookup::Stats SessionLookup::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

void SessionLookup::lookup(std::string_view token, std::function<void(Row)> done) {
  Pending p{crypto::sha256Hex(token), std::move(done)};
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    ++stats_.lookups;
    queue_.push_back(std::move(p));
    // Only a parked worker needs a signal; a busy worker re-checks the queue in its wait predicate
    // before sleeping, so the new entry is not missed.
    wake = idleThreads_ > 0;
  }
  if (wake) wake_.notify_one();
}

void SessionLookup::run() {
  std::vector<Pending> batch;
  std::unique_lock lock(mu_);
  while (true) {
    ++idleThreads_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idleThreads_;
    if (queue_.empty()) return;  // stopping, and nothing is left to answer
    // With N lookups queued and a limit of L, min(N, L) go into this batch; any rest stays queued
    // for the next pass or another worker.
    while (!queue_.empty() && batch.size() < models::kSessionLookupBatch) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    ++stats_.statements;
    // The statement runs without mu_, so lookup can keep queuing new requests while the database
    // answers.
    lock.unlock();
    answer(batch);
    batch.clear();
    lock.lock();
  }
}

void SessionLookup::answer(std::vector<Pending>& batch) {
  Result<std::vector<db::Row>> rows = Error("session lookup failed");
  try {
    std::vector<std::string_view> ids;
    ids.reserve(batch.size());
    for (const Pending& p : batch) ids.push_back(p.id);
    rows = models::FindLiveSessionUsers(*db_, ids, idleTimeout_);
  } catch (...) {
    // Out of memory: the failure above, so that no lookup of the batch waits for good.
  }
  for (Pending& p : batch) {
    // A token whose hash matches no returned row gets the no-row error.
    Row row = db::noRows();
    if (!rows) {
      row = rows.error();
    } else {
      // Column 0 is compared with p.id, the token's hash, so each row goes back to the lookup that
      // asked for it.
      auto found = std::find_if(rows->begin(), rows->end(), [&p](const db::Row& r) { return r.text(0) == p.id; });
      if (found != rows->end()) row = *found;
    }
    try {
      p.done(std::move(row));
    } catch (...) {
      // Out of memory in the caller's hand-off: the other lookups of the batch still get theirs.
    }
  }
}

Result<models::SessionUser> SessionLookup::complete(std::string_view token, const Row& row) {
  if (!row) return row.error();
  return models::SessionUserFromRow(*db_, token, *row);
}

Result<models::SessionUser> SessionLookup::find(std::string_view token) {
  // This wait state lives on find's stack and the callback holds it by reference, so find must not
  // return before the callback has stored the row.
  std::mutex m;
  std::condition_variable answered;
  std::optional<Row> row;
  lookup(token, [&](Row r) {
    // Under the lock: this function cannot return, and take these with it, before the notify.
    std::lock_guard lock(m);
    row = std::move(r);
    answered.notify_one();
  });
  {
    std::unique_lock lock(m);
    answered.wait(lock, [&row] { return row.has_value(); });
  }
  return complete(token, *row);
}

}  // namespace drovanel::middleware
