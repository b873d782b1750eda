#pragma once
// The tables of a mail domain's aliases: addresses that forward (with the catch-all) and whole
// domains that deliver to it.

#include "db/db.hpp"

namespace drovanel::db {

// Creates the alias tables when they are missing (part of Migrate).
Status MigrateMailAliases(Pool& db);

}  // namespace drovanel::db
