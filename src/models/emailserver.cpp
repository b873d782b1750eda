#include "models/emailserver.hpp"

namespace drovanel::models {

namespace {

EmailServer emailServerFromRow(const db::Row& r) {
  return EmailServer{r.uint64(0),
                     r.text(1),
                     r.text(2),
                     static_cast<int>(r.int64(3)),
                     r.uint64(4),
                     r.time(5),
                     r.time(6)};
}

}  // namespace

Json EmailServer::toJSON() const {
  return Json{{"id", ID},
              {"domain", Domain},
              {"subdomain", Subdomain},
              {"num_seats", NumSeats},
              {"user_id", UserID},
              {"created_at", timeJSON(CreatedAt)},
              {"updated_at", timeJSON(UpdatedAt)}};
}

Result<EmailServer> CreateEmailServer(db::Pool& db, std::string_view domain, std::string_view subdomain,
                                      std::uint64_t userID) {
  auto r = db.exec("INSERT INTO email_servers (domain, subdomain, user_id) VALUES (?, ?, ?)", domain, subdomain,
                   userID);
  if (!r) return r.error();
  return GetEmailServerByID(db, r->insertId);
}

Result<EmailServer> GetEmailServerByID(db::Pool& db, std::uint64_t id) {
  auto r = db.queryRow(
      "SELECT id, domain, subdomain, num_seats, user_id, created_at, updated_at FROM email_servers WHERE id = ?", id);
  if (!r) return r.error();
  return emailServerFromRow(*r);
}

Result<std::vector<EmailServer>> GetEmailServersByUserID(db::Pool& db, std::uint64_t userID) {
  auto rows = db.query(
      "SELECT id, domain, subdomain, num_seats, user_id, created_at, updated_at FROM email_servers WHERE user_id = ? "
      "ORDER BY created_at DESC",
      userID);
  if (!rows) return rows.error();
  std::vector<EmailServer> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(emailServerFromRow(r));
  return out;
}

Status DeleteEmailServer(db::Pool& db, std::uint64_t id) {
  if (auto r = db.exec("DELETE FROM email_servers WHERE id = ?", id); !r) return r.error();
  return {};
}

Status IncrementEmailServerSeats(db::Pool& db, std::uint64_t id) {
  if (auto r = db.exec("UPDATE email_servers SET num_seats = num_seats + 1 WHERE id = ?", id); !r) return r.error();
  return {};
}

}  // namespace drovanel::models
