#include "models/relay.hpp"

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"

namespace drovanel::models {

namespace {

// Columns are in the order id, email_server_id, endpoint, username, sealed password, created_at,
// updated_at. A password that fails to open makes the row read an error.
Result<OutboundRelay> relayFromRow(const db::Row& r) {
  auto password = crypto::openSecret(r.text(4));
  if (!password) return password.error();
  return OutboundRelay{r.uint64(0), r.uint64(1), r.text(2), r.text(3), std::move(*password), r.time(5), r.time(6)};
}

}  // namespace

// Leaves SMTPPassword out.
Json OutboundRelay::toJSON() const {
  return Json{{"id", ID},
              {"email_server_id", EmailServerID},
              {"smtp_endpoint", SMTPEndpoint},
              {"smtp_username", SMTPUsername},
              {"created_at", timeJSON(CreatedAt)},
              {"updated_at", timeJSON(UpdatedAt)}};
}

// Any lookup error other than no rows stops the save. The password is sealed before either branch,
// so a sealing failure writes nothing. An existing row is updated in place and keeps its id.
Result<OutboundRelay> SaveOutboundRelay(db::Pool& db, std::uint64_t emailServerID, std::string_view endpoint,
                                        std::string_view username, std::string_view password) {
  auto existing = db.queryRow("SELECT id FROM outbound_relays WHERE email_server_id = ?", emailServerID);
  if (!existing && !existing.error().is(ErrorKind::NoRows)) return existing.error();
  auto sealed = crypto::sealSecret(password);
  if (!sealed) return sealed.error();
  if (!existing) {
    auto r = db.exec(
        "INSERT INTO outbound_relays (email_server_id, smtp_endpoint, smtp_username, smtp_password) VALUES (?, ?, ?, ?)",
        emailServerID, endpoint, username, *sealed);
    if (!r) return r.error();
    return GetOutboundRelayByID(db, r->insertId);
  }
  const std::uint64_t id = existing->uint64(0);
  if (auto r = db.exec("UPDATE outbound_relays SET smtp_endpoint = ?, smtp_username = ?, smtp_password = ? WHERE id = ?",
                       endpoint, username, *sealed, id);
      !r) {
    return r.error();
  }
  return GetOutboundRelayByID(db, id);
}

// Returns the no-row error from queryRow when the domain has no relay of its own.
Result<OutboundRelay> GetOutboundRelayByEmailServerID(db::Pool& db, std::uint64_t emailServerID) {
  auto r = db.queryRow(
      "SELECT id, email_server_id, smtp_endpoint, smtp_username, smtp_password, created_at, updated_at FROM "
      "outbound_relays WHERE email_server_id = ?",
      emailServerID);
  if (!r) return r.error();
  return relayFromRow(*r);
}

Result<OutboundRelay> GetOutboundRelayByID(db::Pool& db, std::uint64_t id) {
  auto r = db.queryRow(
      "SELECT id, email_server_id, smtp_endpoint, smtp_username, smtp_password, created_at, updated_at FROM "
      "outbound_relays WHERE id = ?",
      id);
  if (!r) return r.error();
  return relayFromRow(*r);
}

// Deletes by domain id, not relay id. A domain without a relay changes no row and still returns
// success.
Status DeleteOutboundRelay(db::Pool& db, std::uint64_t emailServerID) {
  if (auto r = db.exec("DELETE FROM outbound_relays WHERE email_server_id = ?", emailServerID); !r) return r.error();
  return {};
}

// The password is left out, as in OutboundRelay::toJSON.
Json HostRelay::toJSON() const {
  return Json{{"smtp_endpoint", SMTPEndpoint}, {"smtp_username", SMTPUsername}, {"updated_at", timeJSON(UpdatedAt)}};
}

// Only the row with id 1 exists for the host relay. Its password must open, or the whole read
// fails.
Result<HostRelay> GetHostRelay(db::Pool& db) {
  auto r = db.queryRow("SELECT smtp_endpoint, smtp_username, smtp_password, updated_at FROM host_relay WHERE id = 1");
  if (!r) return r.error();
  auto password = crypto::openSecret(r->text(2));
  if (!password) return password.error();
  return HostRelay{r->text(0), r->text(1), std::move(*password), r->time(3)};
}

// Sealing comes first, so a failure writes nothing. The upsert on the fixed id 1 keeps at most one
// row, and the result is that row as reread.
Result<HostRelay> SaveHostRelay(db::Pool& db, std::string_view endpoint, std::string_view username,
                                std::string_view password) {
  auto sealed = crypto::sealSecret(password);
  if (!sealed) return sealed.error();
  if (auto r = db.exec(
          "INSERT INTO host_relay (id, smtp_endpoint, smtp_username, smtp_password) VALUES (1, ?, ?, ?) ON DUPLICATE "
          "KEY UPDATE smtp_endpoint = VALUES(smtp_endpoint), smtp_username = VALUES(smtp_username), smtp_password = "
          "VALUES(smtp_password)",
          endpoint, username, *sealed);
      !r) {
    return r.error();
  }
  return GetHostRelay(db);
}

// Removing the host relay when none is set changes no row and succeeds.
Status DeleteHostRelay(db::Pool& db) {
  if (auto r = db.exec("DELETE FROM host_relay WHERE id = 1"); !r) return r.error();
  return {};
}

}  // namespace drovanel::models
