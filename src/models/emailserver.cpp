/*
 * Creates, reads, verifies and deletes mail domains in email_servers. Every read decodes rows
 * through emailServerFromRow in kColumns' order. GetAllEmailServers joins users to add the owner's
 * name and email after those same columns. The guarded create takes a named database lock through
 * DomainNameLock on one pooled connection. It then tests the name against mail domains and alias
 * domains, inserts, and releases the lock before reading the new row back.
 */
#include "models/emailserver.hpp"

#include <nlohmann/json.hpp>

#include "models/alias.hpp"
#include "platform/log.hpp"

namespace drovanel::models {

namespace {

// The order must match emailServerFromRow's indexes. GetAllEmailServers spells out the same order
// with an e. prefix, so change all three together.
constexpr const char* kColumns =
    "id, domain, subdomain, num_seats, user_id, created_at, updated_at, verified, verification_token";

// verified is stored as an integer: any nonzero value reads as true.
EmailServer emailServerFromRow(const db::Row& r) {
  return EmailServer{r.uint64(0),  r.text(1), r.text(2), static_cast<int>(r.int64(3)), r.uint64(4), r.time(5),
                     r.time(6),    r.int64(7) != 0, r.text(8)};
}

}  // namespace

// verification holds the TXT name and value, including the token, only while the domain is
// unverified. Once verified it is null.
Json EmailServer::toJSON() const {
  return Json{{"id", ID},
              {"domain", Domain},
              {"subdomain", Subdomain},
              {"num_seats", NumSeats},
              {"user_id", UserID},
              {"created_at", timeJSON(CreatedAt)},
              {"updated_at", timeJSON(UpdatedAt)},
              {"verified", Verified},
              {"verification", Verified ? Json(nullptr)
                                        : Json{{"txt_name", verificationName()}, {"txt_value", verificationValue()}}}};
}

// The owner's id is taken from the server's own UserID, not from the joined users row.
Json OwnedEmailServer::toJSON() const {
  Json out = server.toJSON();
  out["owner"] = Json{{"id", server.UserID}, {"name", ownerName}, {"email", ownerEmail}};
  return out;
}

// Runs no name test. Unlike CreateEmailServerIfDomainFree, this path can store a second domain of
// a name already present.
Result<EmailServer> CreateEmailServer(db::Pool& db, std::string_view domain, std::string_view subdomain,
                                      std::uint64_t userID) {
  auto r = db.exec("INSERT INTO email_servers (domain, subdomain, user_id) VALUES (?, ?, ?)", domain, subdomain,
                   userID);
  if (!r) return r.error();
  return GetEmailServerByID(db, r->insertId);
}

namespace {

// One fixed name for every domain, so all guarded creates on the database server queue behind one
// another, whatever name they test.
constexpr const char* kDomainLock = "drovanel_email_servers_domain";
// How long a create waits for another create of the host to finish its test and insert.
constexpr int kDomainLockWaitSeconds = 10;

}  // namespace

// Releases only when acquire succeeded. A failed release is logged rather than reported, since a
// destructor has no way to return an error.
DomainNameLock::~DomainNameLock() {
  // A lock that is not released now is released by the server when the connection ends.
  if (!held_) return;
  if (auto r = conn_.queryRow("SELECT RELEASE_LOCK(?)", kDomainLock); !r) {
    logging::logf("Releasing the mail domain lock failed: {}", r.error().message());
  }
}

// GET_LOCK returns 1 once held, 0 on timeout and NULL on error. Both of the latter map to one
// error and leave held_ false, so the destructor releases nothing.
Status DomainNameLock::acquire() {
  auto r = conn_.queryRow("SELECT GET_LOCK(?, ?)", kDomainLock, kDomainLockWaitSeconds);
  if (!r) return r.error();
  if (r->isNull(0) || r->int64(0) != 1) return Error("timed out waiting for the mail domain lock");
  held_ = true;
  return {};
}

// The short form stores the domain as already verified with an empty token.
Result<EmailServer> CreateEmailServerIfDomainFree(db::Pool& db, std::string_view domain, std::string_view subdomain,
                                                  std::uint64_t userID) {
  return CreateEmailServerIfDomainFree(db, domain, subdomain, userID, true, "");
}

Result<EmailServer> CreateEmailServerIfDomainFree(db::Pool& db, std::string_view domain, std::string_view subdomain,
                                                  std::uint64_t userID, bool verified,
                                                  std::string_view verificationToken) {
  // id lives outside the block so that the lock and the lease end before the read back.
  std::uint64_t id = 0;
  {
    // The named lock belongs to a connection, so the test and the insert must run on this leased
    // connection and not through the pool.
    auto lease = db.acquire();
    if (!lease) return lease.error();
    DomainNameLock lock(**lease);
    if (auto st = lock.acquire(); !st) return st.error();
    // LOWER on both sides makes the test ignore case: "Example.COM" is refused when "example.com"
    // exists.
    auto taken = (*lease)->query("SELECT id FROM email_servers WHERE LOWER(domain) = LOWER(?) LIMIT 1", domain);
    if (!taken) return taken.error();
    if (!taken->empty()) return Error("a mail domain of this name exists already", ErrorKind::Duplicate);
    // An alias domain delivers its mail elsewhere: the name is taken as well.
    auto aliased = DomainAliasNameTaken(**lease, domain);
    if (!aliased) return aliased.error();
    if (*aliased) return Error("an alias domain of this name exists already", ErrorKind::Duplicate);
    auto r = (*lease)->exec(
        "INSERT INTO email_servers (domain, subdomain, user_id, verified, verification_token) VALUES (?, ?, ?, ?, ?)",
        domain, subdomain, userID, static_cast<std::int64_t>(verified ? 1 : 0), verificationToken);
    if (!r) return r.error();
    id = r->insertId;
  }
  // By now the lock's destructor has run and the lease is returned, so this read may use any
  // pooled connection.
  return GetEmailServerByID(db, id);
}

Result<EmailServer> GetEmailServerByID(db::Pool& db, std::uint64_t id) {
  auto r = db.queryRow(std::string("SELECT ") + kColumns + " FROM email_servers WHERE id = ?", id);
  if (!r) return r.error();
  return emailServerFromRow(*r);
}

// id DESC breaks ties between domains created within the same second.
Result<std::vector<EmailServer>> GetEmailServersByUserID(db::Pool& db, std::uint64_t userID) {
  auto rows = db.query(
      std::string("SELECT ") + kColumns + " FROM email_servers WHERE user_id = ? ORDER BY created_at DESC, id DESC", userID);
  if (!rows) return rows.error();
  std::vector<EmailServer> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(emailServerFromRow(r));
  return out;
}

Result<std::vector<OwnedEmailServer>> GetAllEmailServers(db::Pool& db) {
  auto rows = db.query(
      "SELECT e.id, e.domain, e.subdomain, e.num_seats, e.user_id, e.created_at, e.updated_at, e.verified, "
      "e.verification_token, u.name, u.email FROM email_servers e JOIN users u ON u.id = e.user_id "
      "ORDER BY e.created_at DESC, e.id DESC");
  if (!rows) return rows.error();
  std::vector<OwnedEmailServer> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(OwnedEmailServer{emailServerFromRow(r), r.text(9), r.text(10)});
  return out;
}

// An unknown id changes no row and still returns success.
Status MarkEmailServerVerified(db::Pool& db, std::uint64_t id) {
  if (auto r = db.exec("UPDATE email_servers SET verified = 1 WHERE id = ?", id); !r) return r.error();
  return {};
}

Status DeleteEmailServer(db::Pool& db, std::uint64_t id) {
  if (auto r = db.exec("DELETE FROM email_servers WHERE id = ?", id); !r) return r.error();
  return {};
}

// As with the other updates here, an unknown id changes nothing and returns success.
Status IncrementEmailServerSeats(db::Pool& db, std::uint64_t id) {
  if (auto r = db.exec("UPDATE email_servers SET num_seats = num_seats + 1 WHERE id = ?", id); !r) return r.error();
  return {};
}

}  // namespace drovanel::models
