/*
 * Stores one Cloudflare API token per mail domain. Tokens are sealed with crypto::sealSecret on
 * write and opened on every read, so Cloudflare records carry the token in clear while toJSON
 * leaves it out. A save first looks up the domain's row, then inserts or updates it, and finally
 * rereads the row by id.
 */
#include "models/cloudflare.hpp"

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"

namespace drovanel::models {

namespace {

// Columns are in the order id, api_key, email_server_id, created_at, updated_at. A token that
// fails to open makes the whole row read an error.
Result<Cloudflare> cloudflareFromRow(const db::Row& r) {
  auto key = crypto::openSecret(r.text(1));
  if (!key) return key.error();
  return Cloudflare{r.uint64(0), std::move(*key), r.uint64(2), r.time(3), r.time(4)};
}

}  // namespace

Json Cloudflare::toJSON() const {
  return Json{{"id", ID},
              {"email_server_id", EmailServerID},
              {"created_at", timeJSON(CreatedAt)},
              {"updated_at", timeJSON(UpdatedAt)}};
}

// Any lookup error other than no rows stops the save. The token is sealed before either branch, so
// a sealing failure writes nothing.
Result<Cloudflare> SaveCloudflareToken(db::Pool& db, std::uint64_t emailServerID, std::string_view token) {
  auto existing = db.queryRow("SELECT id FROM cloudflare WHERE email_server_id = ?", emailServerID);
  if (!existing && !existing.error().is(ErrorKind::NoRows)) return existing.error();
  auto sealed = crypto::sealSecret(token);
  if (!sealed) return sealed.error();
  if (!existing) {
    auto r = db.exec("INSERT INTO cloudflare (api_key, email_server_id) VALUES (?, ?)", *sealed, emailServerID);
    if (!r) return r.error();
    return GetCloudflareByID(db, r->insertId);
  }
  // The existing row is updated in place, so its id stays the same.
  const std::uint64_t id = existing->uint64(0);
  if (auto r = db.exec("UPDATE cloudflare SET api_key = ? WHERE id = ?", *sealed, id); !r) return r.error();
  return GetCloudflareByID(db, id);
}

Result<Cloudflare> GetCloudflareByEmailServerID(db::Pool& db, std::uint64_t emailServerID) {
  auto r = db.queryRow(
      "SELECT id, api_key, email_server_id, created_at, updated_at FROM cloudflare WHERE email_server_id = ?",
      emailServerID);
  if (!r) return r.error();
  return cloudflareFromRow(*r);
}

Result<Cloudflare> GetCloudflareByID(db::Pool& db, std::uint64_t id) {
  auto r = db.queryRow("SELECT id, api_key, email_server_id, created_at, updated_at FROM cloudflare WHERE id = ?", id);
  if (!r) return r.error();
  return cloudflareFromRow(*r);
}

}  // namespace drovanel::models
