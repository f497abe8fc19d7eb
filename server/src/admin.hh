#pragma once
#include <string>
#include <vector>

#include "db.hh"

namespace zps {
// zentra-pass-server admin COMMAND …: returns the process exit status.
int run_admin(Db& db, const std::vector<std::string>& args);
// admin copy --from DB --to DB: everything, into an empty database.
int run_admin_copy(const std::vector<std::string>& args);
}  // namespace zps
