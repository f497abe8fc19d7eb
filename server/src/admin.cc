// The administrator's commands, run against the database file while or without the server runs.
#include "admin.hh"

#include <cstdio>

#include "api_util.hh"
#include "util.hh"

namespace zps {
namespace {

void usage() {
  std::fprintf(stderr,
               "usage: zentra-pass-server [--data FILE] admin COMMAND\n"
               "  create-org NAME [--domain DOMAIN]... [--can-share]\n"
               "  list-orgs\n"
               "  list-accounts\n"
               "  remove-from-org EMAIL\n"
               "  delete-account EMAIL\n");
}

std::optional<std::string> user_by_email(Db& db, const std::string& email) {
  auto st = db.prepare("SELECT id FROM users WHERE email = ?");
  st.bind(1, normal_email(email));
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

// After someone left a vault: it needs a new key, and it must keep an owner. A vault nobody is in
// any more is deleted.
void after_departure(Db& db, const std::string& vault_id) {
  db.prepare("UPDATE vaults SET rotation_needed = 1 WHERE id = ?").bind(1, vault_id).run();
  auto left = db.prepare("SELECT COUNT(*), SUM(role = 'owner') FROM members WHERE vault_id = ?");
  left.bind(1, vault_id);
  left.step();
  if (left.i64(0) == 0) {
    db.prepare("DELETE FROM vaults WHERE id = ?").bind(1, vault_id).run();
  } else if (left.i64(1) == 0) {
    db.prepare(
          "UPDATE members SET role = 'owner' WHERE vault_id = ?1 AND user_id = (SELECT user_id "
          "FROM members WHERE vault_id = ?1 ORDER BY CASE role WHEN 'manager' THEN 0 WHEN "
          "'editor' THEN 1 ELSE 2 END, rowid LIMIT 1)")
        .bind(1, vault_id)
        .run();
  }
}

int create_org(Db& db, const std::vector<std::string>& a) {
  if (a.size() < 2) return usage(), 2;
  std::string name = a[1];
  bool can_share = false;
  std::vector<std::string> domains;
  for (size_t i = 2; i < a.size(); i++) {
    if (a[i] == "--can-share") can_share = true;
    else if (a[i] == "--domain" && i + 1 < a.size()) domains.push_back(lower_ascii(a[++i]));
    else return usage(), 2;
  }
  Transaction tx(db);
  std::string id = new_uuid();
  db.prepare("INSERT INTO organizations(id, name, can_share, created_at) VALUES (?, ?, ?, ?)")
      .bind(1, id)
      .bind(2, name)
      .bind(3, can_share)
      .bind(4, iso_now())
      .run();
  for (auto& d : domains) {
    auto st = db.prepare("SELECT 1 FROM org_domains WHERE domain = ?");
    st.bind(1, d);
    if (st.step()) {
      std::fprintf(stderr, "create-org: the domain %s belongs to another organization\n", d.c_str());
      return 1;
    }
    db.prepare("INSERT INTO org_domains(domain, org_id) VALUES (?, ?)").bind(1, d).bind(2, id).run();
    // People who signed up before the organization existed join it too.
    db.prepare("UPDATE users SET org_id = ? WHERE org_id IS NULL AND email LIKE ? ESCAPE '\\'")
        .bind(1, id)
        .bind(2, "%@" + d)
        .run();
  }
  tx.commit();
  std::printf("%s\n", id.c_str());
  return 0;
}

int list_orgs(Db& db) {
  auto st = db.prepare(
      "SELECT o.id, o.name, o.can_share, (SELECT group_concat(domain, ',') FROM org_domains d "
      "WHERE d.org_id = o.id) FROM organizations o ORDER BY o.name");
  while (st.step())
    std::printf("%s\t%s\t%s\t%s\n", st.text(0).c_str(), st.text(1).c_str(),
                st.i64(2) ? "can-share" : "no-sharing", st.text(3).c_str());
  return 0;
}

int list_accounts(Db& db) {
  auto st = db.prepare(
      "SELECT u.id, u.email, u.name, COALESCE(o.name, ''), (SELECT COUNT(*) FROM devices d WHERE "
      "d.user_id = u.id) FROM users u LEFT JOIN organizations o ON o.id = u.org_id ORDER BY u.email");
  while (st.step())
    std::printf("%s\t%s\t%s\t%s\t%lld devices\n", st.text(0).c_str(), st.text(1).c_str(),
                st.text(2).c_str(), st.text(3).c_str(), static_cast<long long>(st.i64(4)));
  return 0;
}

int remove_from_org(Db& db, const std::string& email) {
  Transaction tx(db);
  auto uid = user_by_email(db, email);
  if (!uid) return std::fprintf(stderr, "remove-from-org: no account %s\n", email.c_str()), 1;
  auto st = db.prepare("SELECT org_id FROM users WHERE id = ?");
  st.bind(1, *uid);
  st.step();
  if (st.is_null(0)) return std::fprintf(stderr, "remove-from-org: %s is in no organization\n", email.c_str()), 1;
  std::string org_id = st.text(0);
  std::vector<std::string> vaults;
  auto vs = db.prepare(
      "SELECT v.id FROM vaults v JOIN members m ON m.vault_id = v.id WHERE m.user_id = ? AND "
      "v.kind = 'shared' AND v.org_id = ?");
  vs.bind(1, *uid).bind(2, org_id);
  while (vs.step()) vaults.push_back(vs.text(0));
  for (auto& v : vaults) {
    db.prepare("DELETE FROM members WHERE vault_id = ? AND user_id = ?").bind(1, v).bind(2, *uid).run();
    after_departure(db, v);
  }
  db.prepare("UPDATE users SET org_id = NULL WHERE id = ?").bind(1, *uid).run();
  tx.commit();
  std::printf("removed %s from its organization; %zu shared vaults need a new key\n", email.c_str(),
              vaults.size());
  return 0;
}

int delete_account(Db& db, const std::string& email) {
  Transaction tx(db);
  auto uid = user_by_email(db, email);
  if (!uid) return std::fprintf(stderr, "delete-account: no account %s\n", email.c_str()), 1;
  std::vector<std::string> vaults;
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
  if (cmd == "remove-from-org" && a.size() == 2) return remove_from_org(db, a[1]);
  if (cmd == "delete-account" && a.size() == 2) return delete_account(db, a[1]);
  return usage(), 2;
}

}  // namespace zps
