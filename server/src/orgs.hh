// Organization membership. Nobody joins an organization by the address they typed: an
// administrator adds them, or they bring an invitation code the administrator issued.
#pragma once

#include <optional>
#include <string>

#include "db.hh"

namespace zps {

// Someone left a vault: it needs a new key, and it must keep an owner. A vault nobody is in any
// more is deleted.
void after_departure(Db& db, const std::string& vault_id);
// Takes the account out of its organization: its memberships of the organization's shared vaults
// end and those vaults are marked for a new key. Gives how many vaults; none when in no organization.
size_t leave_org(Db& db, const std::string& user_id);
// Puts the account in the organization (leaving any other first).
void join_org(Db& db, const std::string& user_id, const std::string& org_id);

// A new invitation code to the organization, usable `uses` times for `days` days.
std::string make_invitation(Db& db, const std::string& org_id, int uses, int days);
// Whether the code is one that redeem_invitation would take (using none of its uses).
bool invitation_valid(Db& db, const std::string& code);
// The organization a valid code invites to, using one of its uses; none for an unknown, used-up
// or expired code.
std::optional<std::string> redeem_invitation(Db& db, const std::string& code);

}  // namespace zps
