// Limits on guessing account passwords: failed attempts are counted per account address and per
// client address, in the database, so a restart does not forgive them. A few failures in a row
// slow the next attempt down; more lock the address out for a while.
#pragma once

#include <string>

#include "db.hh"

namespace zps {

// Throws ApiError 429 ("slow-down" or "locked", with the wait in the message and in
// `retry_after`) while the account address or the client is held back.
void check_sign_in_allowed(Db& db, const std::string& email, const std::string& client);
// A wrong key for `email` from `client`; commits on its own.
void record_sign_in_failure(Db& db, const std::string& email, const std::string& client);
// Counts against the client only (a sign-up for an address that has an account): a caller cannot
// sweep through addresses to learn which have accounts.
void record_client_failure(Db& db, const std::string& client);
// A right key from `client`: its count for the account starts again. The account's own count and
// the client's stay until they age out, and other clients' counts stay: the owner signing in
// must not give a stranger fresh guesses.
void clear_sign_in_failures(Db& db, const std::string& email, const std::string& client);

}  // namespace zps
