#pragma once
// The smarthost relay of a mail domain (outbound_relays); the password is stored encrypted.

#include <cstdint>
#include <string>
#include <string_view>

#include "models/record.hpp"

namespace drovanel::models {

struct OutboundRelay {
  std::uint64_t ID = 0;
  std::uint64_t EmailServerID = 0;
  std::string SMTPEndpoint;
  std::string SMTPUsername;
  std::string SMTPPassword;  // in clear, for the agent; never written to JSON
  Time CreatedAt{};
  Time UpdatedAt{};

  // id, email_server_id, smtp_endpoint, smtp_username, created_at, updated_at.
  Json toJSON() const;
};

// Saves the relay of the mail domain (one row per domain: the existing row is updated) and
// returns the row as read back.
Result<OutboundRelay> SaveOutboundRelay(db::Pool& db, std::uint64_t emailServerID, std::string_view endpoint,
                                        std::string_view username, std::string_view password);
// The no-row error when no relay is saved. A stored password that cannot be decrypted is an error.
Result<OutboundRelay> GetOutboundRelayByEmailServerID(db::Pool& db, std::uint64_t emailServerID);
Result<OutboundRelay> GetOutboundRelayByID(db::Pool& db, std::uint64_t id);
// Removes the mail domain's relay (nothing to do when it has none).
Status DeleteOutboundRelay(db::Pool& db, std::uint64_t emailServerID);

// The host's default relay, which carries the mail of every domain without a relay of its own.
struct HostRelay {
  std::string SMTPEndpoint;
  std::string SMTPUsername;
  std::string SMTPPassword;  // in clear, for the agent; never written to JSON
  Time UpdatedAt{};

  // smtp_endpoint, smtp_username, updated_at.
  Json toJSON() const;
};
// The no-row error when the host has none.
Result<HostRelay> GetHostRelay(db::Pool& db);
Result<HostRelay> SaveHostRelay(db::Pool& db, std::string_view endpoint, std::string_view username,
                                std::string_view password);
Status DeleteHostRelay(db::Pool& db);

}  // namespace drovanel::models
