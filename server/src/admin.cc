// The administrator's commands, run against the database file while or without the server runs.
#include "admin.hh"

#include <cstdio>
#include <cstdlib>

#include "mail_proof.hh"
#include "orgs.hh"

#include "api_util.hh"
#include "util.hh"

namespace zps {
namespace {

void usage() {
  std::fprintf(stderr,
               "usage: zentra-pass-server [--database DB] admin COMMAND\n"
               "  copy --from DB --to DB        everything, into a new database (DB: sqlite:PATH or\n"
               "                                postgresql://…); devices stay signed in\n"
               "  create-org NAME [--domain DOMAIN]... [--can-share]\n"
               "  list-orgs\n"
               "  list-accounts\n"
               "  add-to-org EMAIL ORG           (ORG: its id or name)\n"
               "  invite ORG [--uses N] [--days D]  prints an invitation code (default: 1 use, 7 days)\n"
               "  remove-from-org EMAIL\n"
               "  delete-account EMAIL\n");
}

// The address goes through normal_email first, the same step the account service applies before
// storing one, so a differently written form of a stored address still finds its account.
std::optional<std::string> user_by_email(Db& db, const std::string& email) {
  auto st = db.prepare("SELECT id FROM users WHERE email = ?");
  st.bind(1, normal_email(email));
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

// An organization named by its id or its exact name.
std::optional<std::string> org_by_name(Db& db, const std::string& name) {
  // Matches on the id or the name; a second matching row, whether another org of that name or one
  // whose name equals this id, makes the lookup fail rather than pick one.
  auto st = db.prepare("SELECT id FROM organizations WHERE id = ?1 OR name = ?1 ORDER BY id = ?1 DESC");
  st.bind(1, name);
  if (!st.step()) return std::nullopt;
  std::string id = st.text(0);
  if (st.step()) return std::nullopt;  // two organizations of that name: give the id instead
  return id;
}

int create_org(Db& db, const std::vector<std::string>& a) {
  // Every usage error prints the help to stderr and exits with 2, while a failed lookup or
  // conflict exits with 1.
  if (a.size() < 2) return usage(), 2;
  std::string name = a[1];
  bool can_share = false;
  std::vector<std::string> domains;
  // Options follow the name in any order; --domain needs a value after it and stores it
  // lower-cased, and anything else unknown ends with usage.
  for (size_t i = 2; i < a.size(); i++) {
    if (a[i] == "--can-share") can_share = true;
    else if (a[i] == "--domain" && i + 1 < a.size()) domains.push_back(lower_ascii(a[++i]));
    else return usage(), 2;
  }
  // The organization row and all its domains are written in one transaction, so a domain conflict
  // that returns before commit leaves none of them committed.
  Transaction tx(db);
  std::string id = new_uuid();
  db.prepare("INSERT INTO organizations(id, name, can_share, created_at) VALUES (?, ?, ?, ?)")
      .bind(1, id)
      .bind(2, name)
      .bind(3, can_share)
      .bind(4, iso_now())
      .run();
  for (auto& d : domains) {
    // A domain can belong to only one organization; the first one already taken stops the whole
    // command.
    auto st = db.prepare("SELECT 1 FROM org_domains WHERE domain = ?");
    st.bind(1, d);
    if (st.step()) {
      std::fprintf(stderr, "create-org: the domain %s belongs to another organization\n", d.c_str());
      return 1;
    }
    // An address at the domain makes its account a member only once it is proven (by mail).
    db.prepare("INSERT INTO org_domains(domain, org_id) VALUES (?, ?)").bind(1, d).bind(2, id).run();
    // Accounts whose address at this domain is already proven join now, not only those proven
    // later; the count is reported on stderr so that stdout holds only the new id.
    if (size_t joined = join_proven_at_domain(db, id, d))
      std::fprintf(stderr, "create-org: %zu accounts with a proven address at %s joined\n", joined, d.c_str());
  }
  tx.commit();
  std::printf("%s\n", id.c_str());
  return 0;
}

int list_orgs(Db& db) {
  // SQLite and PostgreSQL name the list-joining aggregate differently, but both take (domain,
  // ','); an organization without domains yields NULL, printed as st.text(3).
  auto st = db.prepare(std::string("SELECT o.id, o.name, o.can_share, (SELECT ") +
                       (db.dialect() == Dialect::sqlite ? "group_concat" : "string_agg") +
                       "(domain, ',') FROM org_domains d WHERE d.org_id = o.id) FROM organizations o "
                       "ORDER BY o.name");
  while (st.step())
    std::printf("%s\t%s\t%s\t%s\n", st.text(0).c_str(), st.text(1).c_str(),
                st.i64(2) ? "can-share" : "no-sharing", st.text(3).c_str());
  return 0;
}

int list_accounts(Db& db) {
  // The status column checks pending first; otherwise an account counts as proven only while
  // email_proven equals its current address, so after an address change the column is empty until
  // the new one is proven.
  auto st = db.prepare(
      "SELECT u.id, u.email, u.name, COALESCE(o.name, ''), (SELECT COUNT(*) FROM devices d WHERE "
      "d.user_id = u.id), CASE WHEN u.pending <> 0 THEN 'waiting for address proof' WHEN u.email_proven "
      "= u.email THEN 'address proven' ELSE '' END FROM users u LEFT JOIN organizations o ON "
      "o.id = u.org_id ORDER BY u.email");
  while (st.step())
    std::printf("%s\t%s\t%s\t%s\t%lld devices\t%s\n", st.text(0).c_str(), st.text(1).c_str(),
                st.text(2).c_str(), st.text(3).c_str(), static_cast<long long>(st.i64(4)),
                st.text(5).c_str());
  return 0;
}

int remove_from_org(Db& db, const std::string& email) {
  Transaction tx(db);
  auto uid = user_by_email(db, email);
  if (!uid) return std::fprintf(stderr, "remove-from-org: no account %s\n", email.c_str()), 1;
  if (!user_org(db, *uid))
    return std::fprintf(stderr, "remove-from-org: %s is in no organization\n", email.c_str()), 1;
  // leave_org returns how many shared vaults the account was in, each of which must move to a new
  // key.
  size_t vaults = leave_org(db, *uid);
  tx.commit();
  std::printf("removed %s from its organization; %zu shared vaults need a new key\n", email.c_str(),
              vaults);
  return 0;
}

int add_to_org(Db& db, const std::string& email, const std::string& org) {
  Transaction tx(db);
  auto uid = user_by_email(db, email);
  if (!uid) return std::fprintf(stderr, "add-to-org: no account %s\n", email.c_str()), 1;
  auto org_id = org_by_name(db, org);
  if (!org_id) return std::fprintf(stderr, "add-to-org: no organization %s\n", org.c_str()), 1;
  join_org(db, *uid, *org_id);
  tx.commit();
  std::printf("added %s to %s\n", email.c_str(), org.c_str());
  return 0;
}

int invite(Db& db, const std::vector<std::string>& a) {
  if (a.size() < 2) return usage(), 2;
  int uses = 1, days = 7;
  for (size_t i = 2; i < a.size(); i++) {
    // atoi gives 0 for text that isn't a number, so "--uses x" is caught by the check below rather
    // than silently accepted.
    if (a[i] == "--uses" && i + 1 < a.size()) uses = std::atoi(a[++i].c_str());
    else if (a[i] == "--days" && i + 1 < a.size()) days = std::atoi(a[++i].c_str());
    else return usage(), 2;
  }
  if (uses <= 0 || days <= 0) return usage(), 2;
  Transaction tx(db);
  // The organization is looked up inside the same transaction that makes the invitation.
  auto org_id = org_by_name(db, a[1]);
  if (!org_id) return std::fprintf(stderr, "invite: no organization %s\n", a[1].c_str()), 1;
  std::string code = make_invitation(db, *org_id, uses, days);
  tx.commit();
  std::printf("%s\n", code.c_str());
  return 0;
}

int delete_account(Db& db, const std::string& email) {
  Transaction tx(db);
  auto uid = user_by_email(db, email);
  if (!uid) return std::fprintf(stderr, "delete-account: no account %s\n", email.c_str()), 1;
  std::vector<std::string> vaults;
  // The vault ids are collected before the membership rows go, since after_departure is then run
  // for each vault the account left, and only then is the user row deleted.
  auto vs = db.prepare("SELECT vault_id FROM members WHERE user_id = ?");
  vs.bind(1, *uid);
  while (vs.step()) vaults.push_back(vs.text(0));
  db.prepare("DELETE FROM members WHERE user_id = ?").bind(1, *uid).run();
  for (auto& v : vaults) after_departure(db, v);
  db.prepare("DELETE FROM users WHERE id = ?").bind(1, *uid).run();
  tx.commit();
  std::printf("deleted %s\n", email.c_str());
  return 0;
}

}  // namespace

int run_admin(Db& db, const std::vector<std::string>& a) {
  if (a.empty()) return usage(), 2;
  const std::string& cmd = a[0];
  if (cmd == "create-org") return create_org(db, a);
  if (cmd == "list-orgs") return list_orgs(db);
  if (cmd == "list-accounts") return list_accounts(db);
  // Commands with fixed arguments are matched only with exactly that many; otherwise they fall
  // through to usage and 2.
  if (cmd == "remove-from-org" && a.size() == 2) return remove_from_org(db, a[1]);
  if (cmd == "add-to-org" && a.size() == 3) return add_to_org(db, a[1], a[2]);
  if (cmd == "invite") return invite(db, a);
  if (cmd == "delete-account" && a.size() == 2) return delete_account(db, a[1]);
  return usage(), 2;
}

}  // namespace zps
