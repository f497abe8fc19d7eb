#include "orgs.hh"

#include <vector>

#include "util.hh"

namespace zps {

void after_departure(Db& db, const std::string& vault_id) {
  db.prepare("UPDATE vaults SET rotation_needed = 1 WHERE id = ?").bind(1, vault_id).run();
  auto left = db.prepare("SELECT COUNT(*), SUM(CASE WHEN role = 'owner' THEN 1 ELSE 0 END) "
      "FROM members WHERE vault_id = ?");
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

size_t leave_org(Db& db, const std::string& user_id) {
  auto st = db.prepare("SELECT org_id FROM users WHERE id = ?");
  st.bind(1, user_id);
  if (!st.step() || st.is_null(0)) return 0;
  std::string org_id = st.text(0);
  std::vector<std::string> vaults;
  {
    auto vs = db.prepare(
        "SELECT v.id FROM vaults v JOIN members m ON m.vault_id = v.id WHERE m.user_id = ? AND "
        "v.kind = 'shared' AND v.org_id = ?");
    vs.bind(1, user_id).bind(2, org_id);
    while (vs.step()) vaults.push_back(vs.text(0));
  }
  for (auto& v : vaults) {
    db.prepare("DELETE FROM members WHERE vault_id = ? AND user_id = ?").bind(1, v).bind(2, user_id).run();
    after_departure(db, v);
  }
  db.prepare("UPDATE users SET org_id = NULL WHERE id = ?").bind(1, user_id).run();
  return vaults.size();
}

void join_org(Db& db, const std::string& user_id, const std::string& org_id) {
  auto st = db.prepare("SELECT org_id FROM users WHERE id = ?");
  st.bind(1, user_id);
  if (st.step() && !st.is_null(0) && st.text(0) == org_id) return;
  leave_org(db, user_id);
  db.prepare("UPDATE users SET org_id = ? WHERE id = ?").bind(1, org_id).bind(2, user_id).run();
}

std::string make_invitation(Db& db, const std::string& org_id, int uses, int days) {
  auto bytes = random_bytes(18);
  std::string code = b64url(bytes.data(), bytes.size());
  db.prepare(
        "INSERT INTO org_invitations(code_hash, org_id, uses_left, expires_ms, created_at) "
        "VALUES (?, ?, ?, ?, ?)")
      .bind(1, sha256_hex(code))
      .bind(2, org_id)
      .bind(3, uses)
      .bind(4, now_ms() + int64_t(days) * 24 * 3600 * 1000)
      .bind(5, iso_now())
      .run();
  return code;
}

bool invitation_valid(Db& db, const std::string& code) {
  auto st = db.prepare(
      "SELECT 1 FROM org_invitations WHERE code_hash = ? AND uses_left > 0 AND expires_ms > ?");
  st.bind(1, sha256_hex(trim(code))).bind(2, now_ms());
  return st.step();
}

std::optional<std::string> redeem_invitation(Db& db, const std::string& code) {
  auto st = db.prepare(
      "UPDATE org_invitations SET uses_left = uses_left - 1 WHERE code_hash = ? AND uses_left > 0 "
      "AND expires_ms > ? RETURNING org_id");
  st.bind(1, sha256_hex(trim(code))).bind(2, now_ms());
  if (!st.step()) return std::nullopt;
  std::string org = st.text(0);
  st.run();
  return org;
}

}  // namespace zps
