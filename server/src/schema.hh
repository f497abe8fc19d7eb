#pragma once
#include "db.hh"

namespace zps {
// Brings the database up to the newest schema; refuses a database written by a newer server.
void migrate(Db& db);
int schema_version(Db& db);
}  // namespace zps
