#pragma once
// The account-security part of the schema: two-factor state on users, recovery codes, API
// tokens and the audit log.

#include "db/db.hpp"

namespace drovanel::db {

// Creates the tables and adds the users columns that are missing; safe to repeat. The first
// failing CREATE TABLE's error is returned.
Status MigrateAccountSecurity(Pool& db);

}  // namespace drovanel::db
