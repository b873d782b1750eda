/*
 * Reads and writes rows of servers by id or by owning user id, and updates a server's setup
 * status. CreateOrUpdateServer relies on GetServerByUserID's single-row read: a no-row error leads
 * to an insert, and a found row is updated. Both paths return the row as reread by id.
 */
#include "models/server.hpp"

#include <nlohmann/json.hpp>

namespace drovanel::models {

namespace {

// Columns are in the order id, name, public_ip, setup_status, user_id, created_at, updated_at,
// matching both selects.
Server serverFromRow(const db::Row& r) {
  return Server{r.uint64(0), r.text(1), r.text(2), r.text(3), r.uint64(4), r.time(5), r.time(6)};
}

}  // namespace

Json Server::toJSON() const {
  return Json{{"id", ID},
              {"name", Name},
              {"public_ip", PublicIP},
              {"setup_status", SetupStatus},
              {"user_id", UserID},
              {"created_at", timeJSON(CreatedAt)},
              {"updated_at", timeJSON(UpdatedAt)}};
}

// Reads a single row. When the user has none, the no-row error tells CreateOrUpdateServer to
// insert.
Result<Server> GetServerByUserID(db::Pool& db, std::uint64_t userID) {
  auto r = db.queryRow(
      "SELECT id, name, public_ip, setup_status, user_id, created_at, updated_at FROM servers WHERE user_id = ?",
      userID);
  if (!r) return r.error();
  return serverFromRow(*r);
}

Result<Server> GetServerByID(db::Pool& db, std::uint64_t id) {
  auto r = db.queryRow(
      "SELECT id, name, public_ip, setup_status, user_id, created_at, updated_at FROM servers WHERE id = ?", id);
  if (!r) return r.error();
  return serverFromRow(*r);
}

// A lookup error other than no rows is returned. Otherwise it inserts a new row, or updates only
// the name and IP of the existing one, leaving setup_status, user_id and id as they were.
Result<Server> CreateOrUpdateServer(db::Pool& db, std::uint64_t userID, std::string_view name,
                                    std::string_view publicIP) {
  auto existing = GetServerByUserID(db, userID);
  if (!existing) {
    if (!existing.error().is(ErrorKind::NoRows)) return existing.error();
    auto r = db.exec("INSERT INTO servers (name, public_ip, user_id) VALUES (?, ?, ?)", name, publicIP, userID);
    if (!r) return r.error();
    return GetServerByID(db, r->insertId);
  }
  if (auto r = db.exec("UPDATE servers SET name = ?, public_ip = ? WHERE id = ?", name, publicIP, existing->ID); !r) {
    return r.error();
  }
  return GetServerByID(db, existing->ID);
}

// The status string is stored as given, and an unknown id changes no row without an error.
Status UpdateServerSetupStatus(db::Pool& db, std::uint64_t id, std::string_view status) {
  if (auto r = db.exec("UPDATE servers SET setup_status = ? WHERE id = ?", status, id); !r) return r.error();
  return {};
}

}  // namespace drovanel::models
