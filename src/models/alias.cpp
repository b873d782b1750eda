/*
 * Reads and writes the mail_aliases and domain_aliases rows of a mail domain. Destinations are
 * kept as a JSON array in one text column and converted on every read and write. Rows become
 * MailAlias or DomainAlias through fixed column lists whose order the row readers depend on. The
 * single-alias reads match email_server_id as well as id. InsertDomainAliasIfNameFree takes
 * DomainNameLock before it checks both mail domains and alias domains and then inserts.
 */
#include "models/alias.hpp"

#include <nlohmann/json.hpp>

#include "models/emailserver.hpp"

namespace drovanel::models {

namespace {

// This order fixes the indexes aliasFromRow reads: 0 id, 1 email_server_id, 2 source, 3
// destinations, 4 created_at.
constexpr const char* kAliasColumns = "id, email_server_id, source, destinations, created_at";
// This order fixes the indexes domainAliasFromRow reads, with verified at 3 and verification_token
// at 4.
constexpr const char* kDomainAliasColumns =
    "id, email_server_id, domain, verified, verification_token, created_at";

// A stored list that is not a JSON array of texts reads as empty: such an alias forwards nothing.
std::vector<std::string> destinationsFromText(const std::string& text) {
  std::vector<std::string> out;
  // With exceptions off, bad JSON gives a discarded value instead of throwing, and a discarded
  // value fails is_array.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_array()) return out;
  // Entries that are not strings are skipped: ["a@x", 5] reads as ["a@x"].
  for (const auto& d : parsed)
    if (d.is_string()) out.push_back(d.get<std::string>());
  return out;
}

std::string destinationsText(const std::vector<std::string>& destinations) {
  // dump without indentation writes a compact array: {"a@x", "b@y"} is stored as ["a@x","b@y"].
  return nlohmann::json(destinations).dump();
}

MailAlias aliasFromRow(const db::Row& r) {
  return MailAlias{r.uint64(0), r.uint64(1), r.text(2), destinationsFromText(r.text(3)), r.time(4)};
}

DomainAlias domainAliasFromRow(const db::Row& r) {
  // verified is read as an integer, and any non-zero value counts as verified.
  return DomainAlias{r.uint64(0), r.uint64(1), r.text(2), r.int64(3) != 0, r.text(4), r.time(5)};
}

}  // namespace

Json MailAlias::toJSON() const {
  return Json{{"id", ID}, {"source", Source}, {"destinations", Destinations}, {"created_at", timeJSON(CreatedAt)}};
}

Json DomainAlias::toJSON() const {
  // verification is null once the alias is verified; until then it gives the TXT record name and
  // value the owner must publish.
  return Json{{"id", ID},
              {"domain", Domain},
              {"verified", Verified},
              {"verification", Verified ? Json(nullptr)
                                        : Json{{"txt_name", verificationName()}, {"txt_value", verificationValue()}}},
              {"created_at", timeJSON(CreatedAt)}};
}

Result<std::vector<MailAlias>> GetMailAliases(db::Connection& conn, std::uint64_t emailServerID) {
  // id breaks ties between equal sources, so the order stays the same on every read.
  auto rows = conn.query(std::string("SELECT ") + kAliasColumns +
                             " FROM mail_aliases WHERE email_server_id = ? ORDER BY source, id",
                         emailServerID);
  if (!rows) return rows.error();
  std::vector<MailAlias> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(aliasFromRow(r));
  return out;
}

Result<MailAlias> GetMailAlias(db::Connection& conn, std::uint64_t emailServerID, std::uint64_t aliasID) {
  // Matching email_server_id as well means an alias id of another domain gives the no-row error.
  auto r = conn.queryRow(
      std::string("SELECT ") + kAliasColumns + " FROM mail_aliases WHERE id = ? AND email_server_id = ?", aliasID,
      emailServerID);
  if (!r) return r.error();
  return aliasFromRow(*r);
}

Result<std::uint64_t> InsertMailAlias(db::Connection& conn, std::uint64_t emailServerID, std::string_view source,
                                      const std::vector<std::string>& destinations) {
  auto r = conn.exec("INSERT INTO mail_aliases (email_server_id, source, destinations) VALUES (?, ?, ?)",
                     emailServerID, source, destinationsText(destinations));
  if (!r) return r.error();
  // insertId is the id the database gave the new row.
  return r->insertId;
}

Status UpdateMailAliasDestinations(db::Connection& conn, std::uint64_t aliasID,
                                   const std::vector<std::string>& destinations) {
  if (auto r = conn.exec("UPDATE mail_aliases SET destinations = ? WHERE id = ?", destinationsText(destinations),
                         aliasID);
      !r)
    return r.error();
  return {};
}

Status DeleteMailAlias(db::Connection& conn, std::uint64_t aliasID) {
  if (auto r = conn.exec("DELETE FROM mail_aliases WHERE id = ?", aliasID); !r) return r.error();
  return {};
}

// LOWER on both sides makes the match ignore letter case, and LIMIT 1 suffices because only
// existence matters.
Result<bool> MailAliasSourceTaken(db::Pool& db, std::uint64_t emailServerID, std::string_view source) {
  auto rows = db.query("SELECT id FROM mail_aliases WHERE email_server_id = ? AND LOWER(source) = LOWER(?) LIMIT 1",
                       emailServerID, source);
  if (!rows) return rows.error();
  return !rows->empty();
}

Result<std::vector<DomainAlias>> GetDomainAliases(db::Connection& conn, std::uint64_t emailServerID) {
  auto rows = conn.query(std::string("SELECT ") + kDomainAliasColumns +
                             " FROM domain_aliases WHERE email_server_id = ? ORDER BY domain, id",
                         emailServerID);
  if (!rows) return rows.error();
  std::vector<DomainAlias> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(domainAliasFromRow(r));
  return out;
}

Result<DomainAlias> GetDomainAlias(db::Connection& conn, std::uint64_t emailServerID, std::uint64_t aliasID) {
  auto r = conn.queryRow(std::string("SELECT ") + kDomainAliasColumns +
                             " FROM domain_aliases WHERE id = ? AND email_server_id = ?",
                         aliasID, emailServerID);
  if (!r) return r.error();
  return domainAliasFromRow(*r);
}

Result<bool> DomainAliasNameTaken(db::Connection& conn, std::string_view domain) {
  // There is no email_server_id filter: an alias domain name is checked against every alias domain
  // on the host.
  auto rows = conn.query("SELECT id FROM domain_aliases WHERE LOWER(domain) = LOWER(?) LIMIT 1", domain);
  if (!rows) return rows.error();
  return !rows->empty();
}

Result<std::uint64_t> InsertDomainAliasIfNameFree(db::Connection& conn, std::uint64_t emailServerID,
                                                  std::string_view domain, bool verified,
                                                  std::string_view verificationToken) {
  // The lock is taken before both checks, so no concurrent creation of the same name can run
  // between the checks and the insert.
  DomainNameLock lock(conn);
  if (auto st = lock.acquire(); !st) return st.error();
  // A name already used by a mail domain is refused as well, so one name is never both a mail
  // domain and an alias domain.
  auto mailDomain = conn.query("SELECT id FROM email_servers WHERE LOWER(domain) = LOWER(?) LIMIT 1", domain);
  if (!mailDomain) return mailDomain.error();
  // The Duplicate kind lets callers tell a taken name apart from a failed query.
  if (!mailDomain->empty()) return Error("a mail domain of this name exists already", ErrorKind::Duplicate);
  auto taken = DomainAliasNameTaken(conn, domain);
  if (!taken) return taken.error();
  if (*taken) return Error("an alias domain of this name exists already", ErrorKind::Duplicate);
  auto r = conn.exec(
      "INSERT INTO domain_aliases (email_server_id, domain, verified, verification_token) VALUES (?, ?, ?, ?)",
      emailServerID, domain, verified, verificationToken);
  if (!r) return r.error();
  return r->insertId;
}

Status MarkDomainAliasVerified(db::Connection& conn, std::uint64_t aliasID) {
  if (auto r = conn.exec("UPDATE domain_aliases SET verified = 1 WHERE id = ?", aliasID); !r) return r.error();
  return {};
}

Status DeleteDomainAlias(db::Connection& conn, std::uint64_t aliasID) {
  if (auto r = conn.exec("DELETE FROM domain_aliases WHERE id = ?", aliasID); !r) return r.error();
  return {};
}

}  // namespace drovanel::models
