#include "schema.hh"

#include <array>
#include <regex>
#include <string>

namespace zps {

// Each step moves the schema from version i to i + 1. Shipped steps are never edited: a database
// in the field may stop at any of them.
static const std::array<const char*, 6> k_steps = {
    R"sql(
CREATE TABLE organizations(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  can_share INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL);
CREATE TABLE org_domains(
  domain TEXT PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES organizations(id) ON DELETE CASCADE);
CREATE TABLE users(
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  org_id TEXT REFERENCES organizations(id) ON DELETE SET NULL,
  auth_hash TEXT NOT NULL,
  previous_key TEXT,
  identity_version INTEGER,
  created_at TEXT NOT NULL);
CREATE INDEX users_org ON users(org_id);
CREATE TABLE identities(
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  version INTEGER NOT NULL,
  ecdh TEXT NOT NULL,
  sign TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY(user_id, version));
CREATE TABLE link_codes(
  code_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  challenge TEXT NOT NULL,
  expires_ms INTEGER NOT NULL);
CREATE TABLE devices(
  key_id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  token_hash TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  created_at TEXT NOT NULL,
  last_seen_at TEXT,
  last_seen_ms INTEGER NOT NULL DEFAULT 0);
CREATE INDEX devices_user ON devices(user_id);
CREATE TABLE vaults(
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK(kind IN ('personal', 'shared')),
  meta TEXT NOT NULL DEFAULT '',
  key_version INTEGER NOT NULL,
  org_id TEXT REFERENCES organizations(id) ON DELETE SET NULL,
  rotation_needed INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL);
CREATE TABLE members(
  vault_id TEXT NOT NULL REFERENCES vaults(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  role TEXT NOT NULL CHECK(role IN ('owner', 'manager', 'editor', 'viewer')),
  envelope TEXT NOT NULL,
  key_version INTEGER NOT NULL,
  recipient_identity_version INTEGER NOT NULL,
  wrapper_id TEXT NOT NULL,
  wrapper_identity_version INTEGER NOT NULL,
  granted_seq INTEGER NOT NULL,
  PRIMARY KEY(vault_id, user_id));
CREATE INDEX members_user ON members(user_id);
CREATE TABLE items(
  id TEXT PRIMARY KEY,
  vault_id TEXT NOT NULL REFERENCES vaults(id) ON DELETE CASCADE,
  key_version INTEGER NOT NULL,
  revision INTEGER NOT NULL,
  ciphertext TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  updated_by TEXT REFERENCES users(id) ON DELETE SET NULL,
  deleted INTEGER NOT NULL DEFAULT 0,
  seq INTEGER NOT NULL);
CREATE INDEX items_vault_seq ON items(vault_id, seq);
CREATE TABLE counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL);
INSERT INTO counters(name, value) VALUES ('seq', 0), ('tombstone_floor', 0);
CREATE TABLE icons(
  domain TEXT PRIMARY KEY,
  icon TEXT,
  fetched_ms INTEGER NOT NULL);
)sql",
    // Failed sign-ins, kept across restarts; what each vault holds, so its cap is checked without
    // reading its items; invitations to an organization.
    R"sql(
CREATE TABLE sign_in_failures(
  subject TEXT PRIMARY KEY,
  failures INTEGER NOT NULL,
  last_ms INTEGER NOT NULL);
ALTER TABLE vaults ADD COLUMN item_bytes INTEGER NOT NULL DEFAULT 0;
ALTER TABLE vaults ADD COLUMN item_count INTEGER NOT NULL DEFAULT 0;
UPDATE vaults SET
  item_bytes = (SELECT COALESCE(SUM(length(ciphertext)), 0) FROM items
                WHERE items.vault_id = vaults.id AND items.deleted = 0),
  item_count = (SELECT COUNT(*) FROM items WHERE items.vault_id = vaults.id AND items.deleted = 0);
CREATE TABLE org_invitations(
  code_hash TEXT PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES organizations(id) ON DELETE CASCADE,
  uses_left INTEGER NOT NULL,
  expires_ms INTEGER NOT NULL,
  created_at TEXT NOT NULL);
)sql",
    // Proven addresses: the address last proven (void once it is not the account's any more),
    // accounts waiting for their first proof, the codes (hashed) and the mails sent, for their
    // hourly limits.
    R"sql(
ALTER TABLE users ADD COLUMN email_proven TEXT;
ALTER TABLE users ADD COLUMN pending INTEGER NOT NULL DEFAULT 0;
CREATE TABLE address_proofs(
  code_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  email TEXT NOT NULL,
  expires_ms INTEGER NOT NULL);
CREATE INDEX address_proofs_user ON address_proofs(user_id);
CREATE TABLE mail_sent(
  recipient TEXT NOT NULL,
  client TEXT NOT NULL,
  sent_ms INTEGER NOT NULL);
CREATE INDEX mail_sent_recipient ON mail_sent(recipient, sent_ms);
CREATE INDEX mail_sent_client ON mail_sent(client, sent_ms);
)sql",
    // Site icons being fetched, so that of several server processes on one database only one
    // fetches a site; a claim ends when its fetch does, or by itself if that process died.
    R"sql(
CREATE TABLE icon_fetches(
  domain TEXT PRIMARY KEY,
  until_ms INTEGER NOT NULL);
)sql",
    // How far PostgreSQL's change stamps (transaction ids) are moved up: above every cursor the
    // counter gave before (see Db::change_stamp). SQLite keeps counting and ignores it.
    R"sql(
INSERT INTO counters(name, value) VALUES ('xid_offset', 0);
)sql",
    // The change stamp of the rotation that gave each vault its current key (0: none since this
    // step), so that a sync names a key only together with the items sealed with it.
    R"sql(
ALTER TABLE vaults ADD COLUMN key_seq INTEGER NOT NULL DEFAULT 0;
)sql",
};
constexpr int k_step_xid_offset = 5;

int schema_version(Db& db) { return db.schema_version(); }

// The steps are written in SQLite's words. PostgreSQL takes them with 64-bit integers (times in
// milliseconds and cursors outgrow 32 bits) and text compared byte by byte, as SQLite compares it,
// so that lists come back in the same order from either database.
static std::string for_dialect(Dialect d, const std::string& sql) {
  if (d == Dialect::sqlite) return sql;
  static const std::regex integer("\\bINTEGER\\b"), text("\\bTEXT\\b");
  std::string out = std::regex_replace(sql, integer, "BIGINT");
  out = std::regex_replace(out, text, "TEXT COLLATE \"C\"");
  // Members are listed in the order they joined, by SQLite's implicit row id; PostgreSQL has no
  // such column, so it gets one by that name.
  const std::string members = "CREATE TABLE members(";
  if (auto at = out.find(members); at != std::string::npos)
    out.insert(at + members.size(), "\n  rowid BIGSERIAL NOT NULL,");
  return out;
}

void migrate(Db& db) {
  int want = int(k_steps.size());
  // Each step checks the version again inside its transaction: another server process on the same
  // database may be migrating it at the same moment.
  for (;;) {
    Transaction tx(db);
    int have = db.schema_version();
    if (have > want)
      throw DbError(0, "The database was written by a newer zentra-pass-server (schema " +
                           std::to_string(have) + "; this one knows up to " + std::to_string(want) +
                           ").");
    if (have == want) break;
    db.exec(for_dialect(db.dialect(), k_steps[size_t(have)]));
    if (have + 1 == k_step_xid_offset) {
      auto seq = db.prepare("SELECT value FROM counters WHERE name = 'seq'");
      if (seq.step()) db.raise_stamps_above(seq.i64(0));
    }
    db.set_schema_version(have + 1);
    tx.commit();
  }
}

}  // namespace zps
