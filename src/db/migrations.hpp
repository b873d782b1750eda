#pragma once
// The schema of the panel's tables and its migration.

#include <array>
#include <string_view>

#include "db/db.hpp"

namespace drovanel::db {

// The CREATE TABLE statements, each a statement of its own, in an order in which every
// referenced table comes before the tables that reference it.
extern const std::array<std::string_view, 7> kSchemaStatements;

// Creates what is missing of the schema. Stops at the first statement that fails and returns
// its error unchanged; then adds columns that older databases lack (silently, whatever comes
// of it). Safe to run on a complete database.
Status Migrate(Pool& db);

// The accounts' roles, the mail domains' ownership proof and the host's default relay, added to
// a database of any earlier version (part of Migrate). The first account of a database that had
// no roles becomes the administrator.
void migrateTenancy(Pool& db);

// Adds the column to the table of the current database when it is not there yet. The three
// texts are fixed by the caller, never outside input: the ALTER statement is assembled from them.
// Failures are logged. True only when this call added the column.
bool addColumnIfNotExists(Pool& db, std::string_view table, std::string_view column, std::string_view definition);

}  // namespace drovanel::db
