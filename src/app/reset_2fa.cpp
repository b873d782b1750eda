/*
 * Clears the second factor of one account from the command line. It trims the address, connects to
 * the panel database, migrates it, finds the account by address and disables two-factor sign-in
 * for it. Exit status 2 means a missing address, 1 means any failure (each logged), and 0 means
 * success.
 */
#include "app/reset_2fa.hpp"

#include "db/db.hpp"
#include "db/migrations.hpp"
#include "models/twofactor.hpp"
#include "models/user.hpp"
#include "platform/log.hpp"

namespace drovanel::app {

int runResetTwoFactor(const env::Settings& settings, std::string_view email) {
  std::string address(email);
  while (!address.empty() && address.back() == ' ') address.pop_back();
  while (!address.empty() && address.front() == ' ') address.erase(0, 1);
  if (address.empty()) {
    logging::line("usage: drovanel-email reset-2fa EMAIL");
    return 2;
  }
  auto pool = db::Connect(settings);
  if (!pool) {
    logging::logf("reset-2fa: cannot reach the panel database: {}", pool.error().message());
    return 1;
  }
  // A database from before two-factor sign-in has nothing to clear, but gets the columns.
  if (auto st = db::Migrate(**pool); !st) {
    logging::logf("reset-2fa: migrating the panel database failed: {}", st.error().message());
    return 1;
  }
  auto user = models::GetUserByEmail(**pool, address);
  if (!user) {
    // A missing account is told apart from a failed read by the NoRows kind, so the two get
    // different messages.
    if (user.error().is(ErrorKind::NoRows)) logging::logf("reset-2fa: no account has the address {}", address);
    else logging::logf("reset-2fa: reading the account failed: {}", user.error().message());
    return 1;
  }
  if (auto st = models::DisableTwoFactor(**pool, user->ID); !st) {
    logging::logf("reset-2fa: clearing two-factor sign-in failed: {}", st.error().message());
    return 1;
  }
  logging::logf("reset-2fa: two-factor sign-in of {} cleared", user->Email);
  return 0;
}

}  // namespace drovanel::app
