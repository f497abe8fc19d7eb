#include "mail_proof.hh"

#include "mailer.hh"
#include "orgs.hh"
#include "util.hh"

namespace zps {

static constexpr int64_t k_hour_ms = 3600 * 1000;
// Mails one address may get in an hour, and mails one client address may ask for (a whole office
// behind one address signs up on its first day; a stranger filling the relay is still held back).
static constexpr int k_mails_per_recipient = 3;
static constexpr int k_mails_per_client = 100;

bool mail_on(const App& app) { return app.mailer != nullptr; }

bool client_may_request_mail(Db& db, const std::string& client) {
  auto st = db.prepare("SELECT COUNT(*) FROM mail_sent WHERE client = ? AND sent_ms > ?");
  st.bind(1, client).bind(2, now_ms() - k_hour_ms);
  st.step();
  return st.i64(0) < k_mails_per_client;
}

bool count_mail(Db& db, const std::string& to, const std::string& client) {
  db.prepare("DELETE FROM mail_sent WHERE sent_ms <= ?").bind(1, now_ms() - k_hour_ms).run();
  auto st = db.prepare("SELECT COUNT(*) FROM mail_sent WHERE recipient = ? AND sent_ms > ?");
  st.bind(1, to).bind(2, now_ms() - k_hour_ms);
  st.step();
  if (st.i64(0) >= k_mails_per_recipient) return false;
  db.prepare("INSERT INTO mail_sent(recipient, client, sent_ms) VALUES (?, ?, ?)")
      .bind(1, to)
      .bind(2, client)
      .bind(3, now_ms())
      .run();
  return true;
}

std::string issue_proof(Db& db, const std::string& user_id, const std::string& email,
                        int64_t lifetime_ms) {
  db.prepare("DELETE FROM address_proofs WHERE user_id = ? OR expires_ms <= ?")
      .bind(1, user_id)
      .bind(2, now_ms())
      .run();
  auto bytes = random_bytes(24);
  std::string code = b64url(bytes.data(), bytes.size());
  db.prepare("INSERT INTO address_proofs(code_hash, user_id, email, expires_ms) VALUES (?, ?, ?, ?)")
      .bind(1, sha256_hex(code))
      .bind(2, user_id)
      .bind(3, email)
      .bind(4, now_ms() + lifetime_ms)
      .run();
  return code;
}

std::optional<Proven> redeem_proof(Db& db, const std::string& code) {
  Proven p;
  {
    auto st = db.prepare(
        "DELETE FROM address_proofs WHERE code_hash = ? AND expires_ms > ? RETURNING user_id, email");
    st.bind(1, sha256_hex(trim(code))).bind(2, now_ms());
    if (!st.step()) return std::nullopt;
    p.user_id = st.text(0);
    p.email = st.text(1);
    st.run();
  }
  // The code proves the address it was sent to, and only while the account still has it.
  db.prepare("UPDATE users SET email_proven = email, pending = 0 WHERE id = ? AND email = ?")
      .bind(1, p.user_id)
      .bind(2, p.email)
      .run();
  if (db.changes() == 0) return std::nullopt;
  auto org = db.prepare(
      "SELECT o.id, o.name FROM org_domains d JOIN organizations o ON o.id = d.org_id "
      "JOIN users u ON u.id = ?1 WHERE d.domain = ?2 AND u.org_id IS NULL");
  org.bind(1, p.user_id).bind(2, p.email.substr(p.email.rfind('@') + 1));
  if (org.step()) {
    std::string org_id = org.text(0);
    p.joined_org = org.text(1);
    org.run();
    join_org(db, p.user_id, org_id);
  }
  return p;
}

void drop_proof(Db& db, const std::string& user_id) {
  db.prepare("UPDATE users SET email_proven = NULL WHERE id = ?").bind(1, user_id).run();
  db.prepare("DELETE FROM address_proofs WHERE user_id = ?").bind(1, user_id).run();
}

size_t join_proven_at_domain(Db& db, const std::string& org_id, const std::string& domain) {
  std::vector<std::string> ids;
  {
    // The domain is compared here rather than in SQL: the two databases name their text search
    // differently, and an organisation is created rarely.
    auto st = db.prepare(
        "SELECT id, email FROM users WHERE org_id IS NULL AND pending = 0 AND email_proven = email");
    while (st.step()) {
      std::string email = st.text(1);
      auto at = email.rfind('@');
      if (at != std::string::npos && email.compare(at + 1, std::string::npos, domain) == 0) ids.push_back(st.text(0));
    }
  }
  for (auto& id : ids) join_org(db, id, org_id);
  return ids.size();
}

std::string upsert_waiting_account(Db& db, const std::string& email, const std::string& name,
                                   const std::string& auth_hash,
                                   const std::optional<std::string>& org_id) {
  auto st = db.prepare("SELECT id FROM users WHERE email = ? AND pending = 1");
  st.bind(1, email);
  if (st.step()) {
    std::string id = st.text(0);
    st.run();
    db.prepare("UPDATE users SET name = ?, auth_hash = ?, org_id = ? WHERE id = ?")
        .bind(1, name)
        .bind(2, auth_hash)
        .bind(3, org_id)
        .bind(4, id)
        .run();
    return id;
  }
  std::string id = new_uuid();
  db.prepare(
        "INSERT INTO users(id, email, name, org_id, auth_hash, created_at, pending) "
        "VALUES (?, ?, ?, ?, ?, ?, 1)")
      .bind(1, id)
      .bind(2, email)
      .bind(3, name)
      .bind(4, org_id)
      .bind(5, auth_hash)
      .bind(6, iso_now())
      .run();
  return id;
}

void forget_waiting_account(Db& db, const std::string& email) {
  db.prepare("DELETE FROM users WHERE email = ? AND pending = 1").bind(1, email).run();
}

bool active_account_has(Db& db, const std::string& email) {
  auto st = db.prepare("SELECT 1 FROM users WHERE email = ? AND pending = 0");
  st.bind(1, email);
  return st.step();
}

static std::string lifetime_text(int64_t ms) {
  int64_t hours = ms / k_hour_ms;
  if (hours >= 2) return std::to_string(hours) + " hours";
  int64_t minutes = ms / 60000;
  return minutes >= 2 ? std::to_string(minutes) + " minutes" : "a minute";
}

void mail_proof(App& app, const std::string& to, const std::string& code) {
  std::string link = app.opts.public_url + "/account/prove/#code=" + code;
  app.mailer->send(
      to, "Confirm your e-mail address for Zentra Pass",
      "Someone asked to confirm this address for a Zentra Pass account on " + app.opts.public_url +
          ".\n\nIf it was you, open this link to confirm it:\n\n  " + link +
          "\n\nor enter this code on that page:\n\n  " + code + "\n\nThe code works once, for the next " +
          lifetime_text(app.opts.proof_lifetime_ms) +
          ".\n\nIf it wasn't you, ignore this mail: nothing happens without the code.\n");
}

void mail_address_taken(App& app, const std::string& to) {
  app.mailer->send(
      to, "Your Zentra Pass account",
      "Someone tried to create a Zentra Pass account on " + app.opts.public_url +
          " with this address, which already has one.\n\nIf it was you, sign in from Zentra Pass "
          "with your password instead.\nIf it wasn't you, you need do nothing: no account was "
          "created and yours is unchanged.\n");
}

}  // namespace zps
