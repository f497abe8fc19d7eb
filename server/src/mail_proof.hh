// Proof that an e-mail address is its account's: a single-use code mailed to the address through
// the configured relay. Only a proven address lets an account join the organization that owns its
// domain; without a relay nothing is proven, and organizations admit people only by an
// administrator's add-to-org or an invitation code.
//
// All of this feature's storage is here, in a few statements of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app.hh"
#include "db.hh"

namespace zps {

// True when this server sends mail (a relay is configured), so addresses can be proven.
bool mail_on(const App& app);

// False once the client address has asked for as many mails as an hour allows.
bool client_may_request_mail(Db& db, const std::string& client);
// Counts a mail to `to` asked for by `client`; false, counting nothing, when the address has had
// as many as an hour allows (so nobody can fill a stranger's mailbox).
bool count_mail(Db& db, const std::string& to, const std::string& client);

// A fresh code proving `email` for the account; its earlier codes end. Only the code's hash is kept.
std::string issue_proof(Db& db, const std::string& user_id, const std::string& email,
                        int64_t lifetime_ms);

struct Proven {
  std::string user_id;
  std::string email;
  std::optional<std::string> joined_org;  // the organization's name, when the proof made it join
};
// Uses a code: the account's address is proven, and it joins the organization that owns the
// address's domain unless it is in one already. None for an unknown, used or expired code, or one
// for an address the account no longer has.
std::optional<Proven> redeem_proof(Db& db, const std::string& code);

// The account's address changed: what was proven no longer is, and its unused codes end.
void drop_proof(Db& db, const std::string& user_id);

// Accounts with a proven address at `domain` and no organization join `org_id` (a domain newly
// given to an organization). Gives how many joined.
size_t join_proven_at_domain(Db& db, const std::string& org_id, const std::string& domain);

// A sign-up on a server that sends mail: the account waits, unable to sign in, until its address
// is proven. A second sign-up for a waiting address takes its place (the first may not have been
// the address's owner). Gives the account's id.
std::string upsert_waiting_account(Db& db, const std::string& email, const std::string& name,
                                   const std::string& auth_hash,
                                   const std::optional<std::string>& org_id);
// Deletes the account waiting for `email` to be proven, if there is one (it has no devices,
// identity or vaults: it never signed in).
void forget_waiting_account(Db& db, const std::string& email);
// Whether an account that can sign in has the address (a waiting one does not count).
bool active_account_has(Db& db, const std::string& email);

// The two mails. The proof mail carries the code and a link to the page that uses it.
void mail_proof(App& app, const std::string& to, const std::string& code);
void mail_address_taken(App& app, const std::string& to);

}  // namespace zps
