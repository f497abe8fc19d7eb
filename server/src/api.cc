// The JSON API under /api/v1/: device tokens, the account, identities, sync, vaults, members,
// items, icons and devices. Every call that changes anything runs in one transaction.
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <set>
#include <vector>

#include "api_util.hh"
#include "app.hh"
#include "icons.hh"
#include "util.hh"

namespace zps {
namespace {

constexpr int64_t k_seen_interval_ms = 60 * 1000;
constexpr size_t k_max_ciphertext = 1024 * 1024;
constexpr size_t k_max_meta = 64 * 1024;
constexpr size_t k_max_key_text = 1024;
constexpr size_t k_max_envelope_text = 8 * 1024;
// What one vault may hold, so that moving it to a new key (every item in one request, within
// k_max_rotation_body) always fits: items, their ids and revisions, and an envelope per member.
constexpr int64_t k_max_vault_bytes = 96 * 1024 * 1024;
constexpr int64_t k_max_vault_items = 20000;

// Keeps a vault's totals in step with its live items; refuses a change that would overfill it.
// A save of the same size changes nothing here, and does not queue behind the vault's other saves.
void account_vault_content(Db& db, const std::string& vault_id, int64_t bytes_delta, int64_t count_delta) {
  if (bytes_delta == 0 && count_delta == 0) return;
  auto st = db.prepare(
      "UPDATE vaults SET item_bytes = item_bytes + ?, item_count = item_count + ? WHERE id = ? "
      "RETURNING item_bytes, item_count");
  st.bind(1, bytes_delta).bind(2, count_delta).bind(3, vault_id);
  if (!st.step()) return;
  bool full = (bytes_delta > 0 && st.i64(0) > k_max_vault_bytes) ||
              (count_delta > 0 && st.i64(1) > k_max_vault_items);
  st.run();
  if (full)
    throw ApiError{413, "vault-full",
                   "This vault is full (at most 20,000 items and 96 MiB). Move some items to another vault."};
}

const ApiError k_unauthorized{401, "unauthorized",
                              "This device isn't signed in to Zentra Pass. Sign in again."};
const ApiError k_vault_not_found{404, "not-found", "That vault doesn't exist, or you aren't in it."};
const ApiError k_item_not_found{404, "not-found", "That item doesn't exist, or you can't see it."};

struct Caller {
  std::string user_id;
  std::string key_id;
};

Caller authenticate(App& app, const Request& req) {
  static const std::string prefix = "Bearer ";
  if (req.authorization.size() <= prefix.size() ||
      req.authorization.compare(0, prefix.size(), prefix) != 0)
    throw k_unauthorized;
  std::string token = trim(req.authorization.substr(prefix.size()));
  auto st = app.db->prepare("SELECT key_id, user_id, last_seen_ms FROM devices WHERE token_hash = ?");
  st.bind(1, sha256_hex(token));
  if (!st.step()) throw k_unauthorized;
  Caller c{st.text(1), st.text(0)};
  // Remember the last use, but not on every call: a sync every few seconds need not be a write.
  int64_t now = now_ms();
  if (now - st.i64(2) > k_seen_interval_ms) {
    app.db->prepare("UPDATE devices SET last_seen_at = ?, last_seen_ms = ? WHERE key_id = ?")
        .bind(1, iso_now())
        .bind(2, now)
        .bind(3, c.key_id)
        .run();
  }
  return c;
}

}  // namespace

bool device_token_known(App& app, const std::string& authorization) {
  static const std::string prefix = "Bearer ";
  if (authorization.size() <= prefix.size() || authorization.compare(0, prefix.size(), prefix) != 0)
    return false;
  auto st = app.db->prepare("SELECT 1 FROM devices WHERE token_hash = ?");
  st.bind(1, sha256_hex(trim(authorization.substr(prefix.size()))));
  return st.step();
}

namespace {

int role_rank(const std::string& role) {
  if (role == "owner") return 4;
  if (role == "manager") return 3;
  if (role == "editor") return 2;
  if (role == "viewer") return 1;
  return 0;
}

struct VaultRow {
  std::string id, kind, meta;
  int64_t key_version = 0;
  std::optional<std::string> org_id;
  bool rotation_needed = false;
  std::string role;  // the caller's
};

// The vault as the caller sees it; someone who is not a member is told it does not exist.
VaultRow vault_for(Db& db, const std::string& vault_id, const Caller& c) {
  auto st = db.prepare(
      "SELECT v.kind, v.meta, v.key_version, v.org_id, v.rotation_needed, m.role FROM vaults v "
      "JOIN members m ON m.vault_id = v.id AND m.user_id = ? WHERE v.id = ?");
  st.bind(1, c.user_id).bind(2, vault_id);
  if (!st.step()) throw k_vault_not_found;
  return VaultRow{vault_id,           st.text(0),        st.text(1), st.i64(2),
                  st.opt_text(3),     st.i64(4) != 0,    st.text(5)};
}

void need_role(const VaultRow& v, const std::string& least, const char* what) {
  if (role_rank(v.role) < role_rank(least))
    throw ApiError{403, "forbidden", std::string("Your role in this vault doesn't allow ") + what + "."};
}

bool org_can_share(Db& db, const std::optional<std::string>& org_id) {
  if (!org_id) return false;
  auto st = db.prepare("SELECT can_share FROM organizations WHERE id = ?");
  st.bind(1, *org_id);
  return st.step() && st.i64(0) != 0;
}


// An envelope as the server relies on it: who it is for, at which identity versions, for which key.
struct Envelope {
  std::string raw;  // the JSON text as it is stored and given back
  int64_t version = 0;
  std::string recipient;
  int64_t recipient_idv = 0;
  std::string wrapper;
  int64_t wrapper_idv = 0;
};

Envelope parse_envelope(const json& j) {
  if (!j.is_object()) throw ApiError{400, "bad-envelope", "A key envelope must be a record."};
  try {
    Envelope e;
    e.version = get_int(j, "version");
    e.recipient = get_string(j, "recipient", 64);
    e.recipient_idv = get_int(j, "recipient_identity_version");
    e.wrapper = get_string(j, "wrapper", 64);
    e.wrapper_idv = get_int(j, "wrapper_identity_version");
    for (const char* k : {"epk", "iv", "wrapped", "signature"}) get_b64(j, k, k_max_key_text);
    // Kept exactly as sent: the signature covers these fields.
    e.raw = j.dump();
    if (e.raw.size() > k_max_envelope_text) throw bad_request("It is too long.");
    return e;
  } catch (const ApiError& inner) {
    throw ApiError{400, "bad-envelope", "A key envelope is malformed: " + inner.message};
  }
}

// The server cannot open an envelope, but it can make sure it is the one the call says it is:
// for this key version, to this recipient's current identity, from the caller's current identity.
void check_envelope(const Envelope& e, int64_t key_version, const std::string& recipient,
                    std::optional<int64_t> recipient_idv, const std::string& wrapper,
                    std::optional<int64_t> wrapper_idv) {
  if (!recipient_idv)
    throw ApiError{409, "no-identity", "That person hasn't set up Zentra Pass yet."};
  if (!wrapper_idv)
    throw ApiError{409, "no-identity", "Unlock Zentra Pass once before sharing keys."};
  if (e.recipient != recipient || e.wrapper != wrapper)
    throw ApiError{400, "bad-envelope", "A key envelope names the wrong person."};
  if (e.version != key_version)
    throw ApiError{409, "stale-key",
                   "The vault's key changed in the meantime. Sync and try again."};
  if (e.recipient_idv != *recipient_idv || e.wrapper_idv != *wrapper_idv)
    throw ApiError{409, "stale-identity",
                   "Someone's keys changed in the meantime. Sync and try again."};
}

void store_envelope(Db& db, const std::string& vault_id, const std::string& user_id,
                    const Envelope& e, int64_t seq) {
  db.prepare(
        "UPDATE members SET envelope = ?, key_version = ?, recipient_identity_version = ?, "
        "wrapper_id = ?, wrapper_identity_version = ?, granted_seq = ? "
        "WHERE vault_id = ? AND user_id = ?")
      .bind(1, e.raw)
      .bind(2, e.version)
      .bind(3, e.recipient_idv)
      .bind(4, e.wrapper)
      .bind(5, e.wrapper_idv)
      .bind(6, seq)
      .bind(7, vault_id)
      .bind(8, user_id)
      .run();
}

json user_record(const std::string& id, const std::string& name, const std::string& email) {
  return json{{"id", id}, {"name", name}, {"email", email}};
}

// ---- link/exchange ----------------------------------------------------------------------------

Response link_exchange(App& app, const Request& req) {
  json b = req.json_body();
  std::string code = get_string(b, "code", 256);
  std::string verifier = get_string(b, "verifier", 256);
  std::string device = trim(get_opt_string(b, "device", 4096));
  if (device.empty()) device = "Chrome";
  if (device.size() > 100) device.resize(100);
  const ApiError refused{400, "bad-code",
                         "That sign-in has expired or was used already. Sign in again."};

  Db& db = *app.db;
  Transaction tx(db);
  auto st = db.prepare(
      "DELETE FROM link_codes WHERE code_hash = ? RETURNING user_id, challenge, expires_ms");
  st.bind(1, sha256_hex(code));
  if (!st.step()) throw refused;
  std::string user_id = st.text(0), challenge = st.text(1);
  int64_t expires = st.i64(2);
  st.run();
  // The code is used up whatever happens next: a wrong verifier gets no second guess.
  bool ok = now_ms() <= expires && constant_time_equal(sha256_b64url(verifier), challenge);
  if (!ok) {
    tx.commit();
    throw refused;
  }
  auto token_bytes = random_bytes(32);
  std::string token = b64url(token_bytes.data(), token_bytes.size());
  std::string key_id = new_uuid();
  db.prepare(
        "INSERT INTO devices(key_id, user_id, token_hash, name, created_at) VALUES (?, ?, ?, ?, ?)")
      .bind(1, key_id)
      .bind(2, user_id)
      .bind(3, sha256_hex(token))
      .bind(4, device)
      .bind(5, iso_now())
      .run();
  tx.commit();
  return Response::of({{"token", token}, {"device", {{"key_id", key_id}, {"name", device}}}});
}

// ---- me, identity -----------------------------------------------------------------------------

Response me(App& app, const Caller& c) {
  Db& db = *app.db;
  auto st = db.prepare("SELECT email, name, org_id, identity_version FROM users WHERE id = ?");
  st.bind(1, c.user_id);
  if (!st.step()) throw k_unauthorized;
  std::optional<int64_t> idv;
  if (!st.is_null(3)) idv = st.i64(3);
  return Response::of({{"user", user_record(c.user_id, st.text(1), st.text(0))},
                       {"organization", organization_record(db, st.opt_text(2))},
                       {"identity", identity_record(db, c.user_id, idv)}});
}

Response register_identity(App& app, const Caller& c, const Request& req) {
  json b = req.json_body();
  std::string ecdh = get_b64(b, "ecdh", k_max_key_text);
  std::string sign = get_b64(b, "sign", k_max_key_text);
  const json& envelopes = get_opt_array(b, "envelopes");

  Db& db = *app.db;
  Transaction tx(db);
  auto current = current_identity_version(db, c.user_id);
  // The same identity sent again (a retried request) is not a new one: answering with a new
  // version would mark every vault of the account as needing to be shared again.
  if (current && envelopes.empty()) {
    json rec = identity_record(db, c.user_id, current);
    if (rec["ecdh"] == ecdh && rec["sign"] == sign) return Response::of({{"identity", rec}});
  }
  int64_t version = current.value_or(0) + 1;
  db.prepare("INSERT INTO identities(user_id, version, ecdh, sign, created_at) VALUES (?, ?, ?, ?, ?)")
      .bind(1, c.user_id)
      .bind(2, version)
      .bind(3, ecdh)
      .bind(4, sign)
      .bind(5, iso_now())
      .run();
  db.prepare("UPDATE users SET identity_version = ? WHERE id = ?").bind(1, version).bind(2, c.user_id).run();

  int64_t seq = envelopes.empty() ? 0 : next_seq(db);
  std::set<std::string> seen;
  for (const json& entry : envelopes) {
    if (!entry.is_object()) throw bad_request("Each envelope entry must be {vault, envelope}.");
    std::string vault_id = get_string(entry, "vault", 64);
    if (!seen.insert(vault_id).second)
      throw bad_request("The envelopes name the vault " + vault_id + " twice.");
    VaultRow v = vault_for(db, vault_id, c);
    Envelope e = parse_envelope(entry.value("envelope", json()));
    check_envelope(e, v.key_version, c.user_id, version, c.user_id, version);
    store_envelope(db, vault_id, c.user_id, e, seq);
  }
  tx.commit();
  return Response::of({{"identity", {{"ecdh", ecdh}, {"sign", sign}, {"version", version}}}});
}

// ---- sync -------------------------------------------------------------------------------------

json item_record(Stmt& st) {
  // Columns: id, vault_id, key_version, revision, ciphertext, updated_at, updated_by name/email, deleted
  json it{{"id", st.text(0)},         {"vault", st.text(1)},      {"key_version", st.i64(2)},
          {"revision", st.i64(3)},    {"ciphertext", st.text(4)}, {"updated_at", st.text(5)},
          {"updated_by", st.text(6)}, {"deleted", st.i64(7) != 0}};
  return it;
}

constexpr const char* k_item_columns =
    "i.id, i.vault_id, i.key_version, i.revision, i.ciphertext, i.updated_at, "
    "COALESCE(NULLIF(u.name, ''), u.email, ''), i.deleted";

const ApiError k_snapshot_behind{503, "busy", "The server is busy. Try again in a moment."};

// Thrown while reading a snapshot whose cursor is below the stamp of a key rotation it already
// sees: see vaults_of(). Nothing of the answer is written yet.
struct SnapshotBehind {};

// The caller's vaults with their members: a fixed number of queries however many vaults there are.
//
// A vault moved to a new key above the cursor cannot be listed from this snapshot. The rotation
// writes the new key version, meta and envelopes and seals every item again, all stamped alike; on
// PostgreSQL the cursor can stay below that stamp while a transaction older than the rotation is
// still open (any write of the cluster, however small), so the items sealed with the new key would
// not come with it, and the device, which keeps only the newest key, could open none of the items
// it holds. Leaving the vault out would make the device drop it and its items until a later sync.
// Instead the snapshot is taken again once the older transaction has ended (see sync()), which is
// normally a matter of milliseconds. On SQLite the cursor covers every committed stamp.
json vaults_of(Db& db, const std::string& user_id, int64_t cursor) {
  std::map<std::string, json> members;
  auto ms = db.prepare(
      "SELECT m.vault_id, u.id, u.name, u.email, m.role, u.identity_version, i.ecdh, i.sign, "
      "m.recipient_identity_version FROM members mine JOIN members m ON m.vault_id = mine.vault_id "
      "JOIN users u ON u.id = m.user_id "
      "LEFT JOIN identities i ON i.user_id = u.id AND i.version = u.identity_version "
      "WHERE mine.user_id = ? ORDER BY m.rowid");
  ms.bind(1, user_id);
  while (ms.step()) {
    json identity = nullptr;
    bool needs_reshare = false;
    if (!ms.is_null(5)) {
      identity = {{"version", ms.i64(5)}, {"ecdh", ms.text(6)}, {"sign", ms.text(7)}};
      needs_reshare = ms.i64(8) != ms.i64(5);
    }
    members.try_emplace(ms.text(0), json::array()).first->second.push_back(
        {{"user", user_record(ms.text(1), ms.text(2), ms.text(3))},
         {"role", ms.text(4)},
         {"identity", identity},
         {"needs_reshare", needs_reshare}});
  }

  json vaults = json::array();
  auto vs = db.prepare(
      "SELECT v.id, v.kind, v.meta, v.key_version, v.rotation_needed, m.role, m.envelope, "
      "o.id, o.name, o.can_share, m.wrapper_identity_version, w.ecdh, w.sign, v.key_seq "
      "FROM members m JOIN vaults v ON v.id = m.vault_id "
      "LEFT JOIN organizations o ON o.id = v.org_id "
      "LEFT JOIN identities w ON w.user_id = m.wrapper_id AND w.version = m.wrapper_identity_version "
      "WHERE m.user_id = ? ORDER BY v.created_at, v.id");
  vs.bind(1, user_id);
  while (vs.step()) {
    if (vs.i64(13) > cursor) throw SnapshotBehind{};
    std::string id = vs.text(0);
    json organization = nullptr;
    if (!vs.is_null(7))
      organization = {{"id", vs.text(7)}, {"name", vs.text(8)}, {"can_share", vs.i64(9) != 0}};
    json wrapper = nullptr;
    if (!vs.is_null(11))
      wrapper = {{"ecdh", vs.text(11)}, {"sign", vs.text(12)}, {"version", vs.i64(10)}};
    auto listed = members.find(id);
    vaults.push_back({{"id", id},
                      {"kind", vs.text(1)},
                      {"meta", vs.text(2)},
                      {"key_version", vs.i64(3)},
                      {"role", vs.text(5)},
                      {"organization", std::move(organization)},
                      {"members", listed == members.end() ? json::array() : std::move(listed->second)},
                      {"envelope", json::parse(vs.text(6), nullptr, false)},
                      {"wrapper_identity", std::move(wrapper)},
                      {"rotation_needed", vs.i64(4) != 0}});
  }
  return vaults;
}

// Reads one snapshot: the device is still signed in to the account in it, and the cursor and what
// it covers agree. Runs on a reading thread with `db` its own connection. The items are written to
// the answer's text one by one as they are read: a full sync of a large vault never holds them all
// at once as JSON values, only as (compressed) text.
Response sync_snapshot(Db& db, const Caller& c, int64_t since, AnswerText& text) {
  ReadTransaction snapshot(db);
  int64_t cursor = db.sync_cursor();
  // The caller was checked on the main loop, but a sign-out may have landed since: what is sent
  // is decided by the same snapshot that is read. The same row brings the caller's identity and
  // how far back deletions are remembered.
  auto caller = db.prepare(
      "SELECT d.user_id, u.identity_version, i.ecdh, i.sign, "
      "(SELECT value FROM counters WHERE name = 'tombstone_floor') FROM devices d "
      "JOIN users u ON u.id = d.user_id "
      "LEFT JOIN identities i ON i.user_id = u.id AND i.version = u.identity_version "
      "WHERE d.key_id = ?");
  caller.bind(1, c.key_id);
  if (!caller.step() || caller.text(0) != c.user_id) throw k_unauthorized;
  json identity = nullptr;
  if (!caller.is_null(2))
    identity = {{"ecdh", caller.text(2)}, {"sign", caller.text(3)}, {"version", caller.i64(1)}};
  // A cursor this server never gave (another database, or one from before its deletions were
  // forgotten) cannot be answered with changes: everything is sent instead.
  bool full = since <= 0 || since > cursor || since < caller.i64(4);
  caller.run();

  json vaults = vaults_of(db, c.user_id, cursor);

  // Every item query is bounded by the cursor: a change stamped above it may belong to a writer
  // still open, and comes with the next sync instead, once. A vault whose key reached the account
  // above the cursor sends its items from the sync that first covers the grant, all at once.
  // The keys in the order a JSON object of them prints in.
  text.append("{\"cursor\":" + std::to_string(cursor) + ",\"full\":" + (full ? "true" : "false") +
              ",\"identity\":");
  text.append_json(identity);
  text.append(",\"items\":[");
  std::optional<Stmt> st;
  if (full) {
    st.emplace(db.prepare(std::string("SELECT ") + k_item_columns +
                          " FROM items i JOIN members m ON m.vault_id = i.vault_id AND m.user_id = ?1 "
                          "AND m.granted_seq <= ?2 "
                          "LEFT JOIN users u ON u.id = i.updated_by "
                          "WHERE i.deleted = 0 AND i.seq <= ?2 ORDER BY i.seq"));
    st->bind(1, c.user_id).bind(2, cursor);
  } else {
    // Changed since the cursor, plus everything of a vault whose key reached the account since.
    // The lower bound on seq is written per vault so that it is a range on items(vault_id, seq):
    // a sync with nothing new reads no item at all instead of every item of every vault.
    st.emplace(db.prepare(std::string("SELECT ") + k_item_columns +
                          " FROM members m JOIN items i ON i.vault_id = m.vault_id "
                          "AND i.seq > CASE WHEN m.granted_seq > ?2 THEN 0 ELSE ?2 END AND i.seq <= ?3 "
                          "LEFT JOIN users u ON u.id = i.updated_by "
                          "WHERE m.user_id = ?1 AND m.granted_seq <= ?3 AND (i.seq > ?2 OR i.deleted = 0) "
                          "ORDER BY i.seq"));
    st->bind(1, c.user_id).bind(2, since).bind(3, cursor);
  }
  for (bool first = true; st->step(); first = false) {
    json it = item_record(*st);
    if (full) it.erase("deleted");
    if (!first) text.append(",");
    text.append_json(it);
  }
  text.append("],\"vaults\":");
  text.append_json(vaults);
  text.append("}");
  return text.finish();
}

Response sync(App& app, const Caller& c, const Request& req) {
  std::string since_text = req.query_value("since");
  int64_t since = 0;
  if (!since_text.empty()) {
    char* end = nullptr;
    since = std::strtoll(since_text.c_str(), &end, 10);
    if (*end != '\0') throw bad_request("The sync cursor isn't a number.");
  }
  if (!app.reading) {
    AnswerText text(nullptr, req.accepts_gzip);
    try {
      return sync_snapshot(*app.db, c, since, text);
    } catch (const SnapshotBehind&) {
      throw k_snapshot_behind;  // the main loop is not held up waiting
    }
  }
  return Response::read(c.user_id, [c, since](Db& db, AnswerText& text) {
    // A snapshot behind a rotation is taken again after 5, 10, 20 … 320 ms (0.6 s in all); a
    // transaction older than the rotation that is open longer than that is answered as a busy
    // server, and the device keeps what it has and asks again.
    for (int wait_ms = 5;; wait_ms *= 2) {
      try {
        return sync_snapshot(db, c, since, text);
      } catch (const SnapshotBehind&) {
        if (wait_ms > 320) throw k_snapshot_behind;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    }
  });
}

// ---- vaults -----------------------------------------------------------------------------------

Response create_vault(App& app, const Caller& c, const Request& req) {
  json b = req.json_body();
  std::string id = get_string(b, "id", 64);
  if (!is_uuid(id)) throw bad_request("A vault id must be a lower-case UUID.");
  std::string kind = get_string(b, "kind", 16);
  if (kind != "personal" && kind != "shared")
    throw bad_request("A vault's kind is \"personal\" or \"shared\".");
  std::string meta = get_b64(b, "meta", k_max_meta, true);
  auto env_it = b.find("envelope");
  Envelope e = parse_envelope(env_it == b.end() ? json() : *env_it);

  Db& db = *app.db;
  Transaction tx(db);
  auto org = user_org(db, c.user_id);
  if (kind == "personal") {
    auto st = db.prepare(
        "SELECT 1 FROM members m JOIN vaults v ON v.id = m.vault_id "
        "WHERE m.user_id = ? AND v.kind = 'personal'");
    st.bind(1, c.user_id);
    if (st.step())
      throw ApiError{409, "personal-exists", "This account has a personal vault already."};
  } else if (!org_can_share(db, org)) {
    throw ApiError{403, "no-sharing", "Your organization doesn't allow shared vaults."};
  }
  {
    // Someone else's vault is answered as any vault the caller cannot see.
    auto st = db.prepare(
        "SELECT EXISTS(SELECT 1 FROM members WHERE vault_id = ?1 AND user_id = ?2) FROM vaults "
        "WHERE id = ?1");
    st.bind(1, id).bind(2, c.user_id);
    if (st.step()) {
      if (st.i64(0) == 0) throw k_vault_not_found;
      throw ApiError{409, "exists", "A vault with that id exists already."};
    }
  }
  auto idv = current_identity_version(db, c.user_id);
  check_envelope(e, 1, c.user_id, idv, c.user_id, idv);
  int64_t seq = next_seq(db);
  db.prepare(
        "INSERT INTO vaults(id, kind, meta, key_version, org_id, created_at) VALUES (?, ?, ?, 1, ?, ?)")
      .bind(1, id)
      .bind(2, kind)
      .bind(3, meta)
      .bind(4, kind == "shared" ? org : std::nullopt)
      .bind(5, iso_now())
      .run();
  db.prepare(
        "INSERT INTO members(vault_id, user_id, role, envelope, key_version, "
        "recipient_identity_version, wrapper_id, wrapper_identity_version, granted_seq) "
        "VALUES (?, ?, 'owner', ?, ?, ?, ?, ?, ?)")
      .bind(1, id)
      .bind(2, c.user_id)
      .bind(3, e.raw)
      .bind(4, e.version)
      .bind(5, e.recipient_idv)
      .bind(6, e.wrapper)
      .bind(7, e.wrapper_idv)
      .bind(8, seq)
      .run();
  tx.commit();
  return Response::of({{"id", id}});
}

Response update_vault(App& app, const Caller& c, const std::string& id, const Request& req) {
  json b = req.json_body();
  std::string meta = get_b64(b, "meta", k_max_meta, true);
  Db& db = *app.db;
  Transaction tx(db);
  VaultRow v = vault_for(db, id, c);
  need_role(v, "manager", "renaming it");
  db.prepare("UPDATE vaults SET meta = ? WHERE id = ?").bind(1, meta).bind(2, id).run();
  tx.commit();
  return Response::empty();
}

Response delete_vault(App& app, const Caller& c, const std::string& id) {
  Db& db = *app.db;
  Transaction tx(db);
  VaultRow v = vault_for(db, id, c);
  need_role(v, "owner", "deleting it");
  db.prepare("DELETE FROM vaults WHERE id = ?").bind(1, id).run();
  tx.commit();
  return Response::empty();
}

Response candidates(App& app, const Caller& c, const std::string& id, const Request& req) {
  Db& db = *app.db;
  VaultRow v = vault_for(db, id, c);
  need_role(v, "manager", "adding people");
  if (v.kind != "shared" || !org_can_share(db, v.org_id))
    throw ApiError{403, "no-sharing", "This vault can't be shared."};
  std::string q = lower_ascii(trim(req.query_value("q")));
  // Where a text occurs: the same function under two names.
  const char* find = db.dialect() == Dialect::sqlite ? "instr" : "strpos";
  auto st = db.prepare(
      "SELECT u.id, u.name, u.email, u.identity_version, i.ecdh, i.sign FROM users u "
      "JOIN identities i ON i.user_id = u.id AND i.version = u.identity_version "
      "WHERE u.org_id = ? AND NOT EXISTS (SELECT 1 FROM members m WHERE m.vault_id = ? AND "
      "m.user_id = u.id) AND (" + std::string(find) + "(lower(u.email), ?) > 0 OR " + find +
      "(lower(u.name), ?) > 0) ORDER BY u.name, u.email LIMIT 50");
  st.bind(1, *v.org_id).bind(2, id).bind(3, q).bind(4, q);
  json people = json::array();
  while (st.step())
    people.push_back({{"user", user_record(st.text(0), st.text(1), st.text(2))},
                      {"identity",
                       {{"version", st.i64(3)}, {"ecdh", st.text(4)}, {"sign", st.text(5)}}}});
  return Response::of({{"people", people}});
}

Response put_member(App& app, const Caller& c, const std::string& id, const std::string& user_id,
                    const Request& req) {
  json b = req.json_body();
  std::optional<std::string> role;
  if (b.contains("role")) {
    role = get_string(b, "role", 16);
    if (role_rank(*role) == 0)
      throw ApiError{400, "bad-role", "A role is owner, manager, editor or viewer."};
  }
  std::optional<Envelope> env;
  if (b.contains("envelope") && !b["envelope"].is_null()) env = parse_envelope(b["envelope"]);
  if (!role && !env) throw bad_request("Say what to change: a role, an envelope or both.");

  Db& db = *app.db;
  Transaction tx(db);
  VaultRow v = vault_for(db, id, c);
  need_role(v, "manager", "managing its members");
  if (v.kind != "shared") throw ApiError{403, "no-sharing", "A personal vault can't be shared."};
  if (role && user_id == c.user_id)
    throw ApiError{403, "own-role", "You can't change your own role."};

  std::optional<std::string> current_role;
  {
    auto st = db.prepare("SELECT role FROM members WHERE vault_id = ? AND user_id = ?");
    st.bind(1, id).bind(2, user_id);
    if (st.step()) current_role = st.text(0);
  }
  bool caller_owner = v.role == "owner";
  if (!current_role) {
    if (!env)
      throw ApiError{400, "envelope-needed",
                     "Adding someone needs their copy of the vault key."};
    if (!org_can_share(db, v.org_id))
      throw ApiError{403, "no-sharing", "Your organization doesn't allow sharing."};
    auto org = user_org(db, user_id);
    if (!org || org != v.org_id)
      throw ApiError{404, "not-found", "That person isn't in this vault's organization."};
    if (!role) role = "editor";
  } else if (*current_role == "owner" && !caller_owner) {
    throw ApiError{403, "forbidden", "Only an owner can change what an owner may do."};
  }
  if (role && *role == "owner" && !caller_owner)
    throw ApiError{403, "forbidden", "Only an owner can make someone an owner."};

  int64_t seq = 0;
  if (env) {
    check_envelope(*env, v.key_version, user_id, current_identity_version(db, user_id), c.user_id,
                   current_identity_version(db, c.user_id));
    seq = next_seq(db);
  }
  if (!current_role) {
    db.prepare(
          "INSERT INTO members(vault_id, user_id, role, envelope, key_version, "
          "recipient_identity_version, wrapper_id, wrapper_identity_version, granted_seq) "
          "VALUES (?, ?, ?, '', 0, 0, '', 0, 0)")
        .bind(1, id)
        .bind(2, user_id)
        .bind(3, *role)
        .run();
  } else if (role) {
    db.prepare("UPDATE members SET role = ? WHERE vault_id = ? AND user_id = ?")
        .bind(1, *role)
        .bind(2, id)
        .bind(3, user_id)
        .run();
  }
  if (env) store_envelope(db, id, user_id, *env, seq);
  tx.commit();
  return Response::empty();
}

Response remove_member(App& app, const Caller& c, const std::string& id, const std::string& user_id) {
  Db& db = *app.db;
  Transaction tx(db);
  VaultRow v = vault_for(db, id, c);
  auto st = db.prepare("SELECT role, key_version FROM members WHERE vault_id = ? AND user_id = ?");
  st.bind(1, id).bind(2, user_id);
  if (!st.step()) throw ApiError{404, "not-found", "That person isn't in this vault."};
  std::string role = st.text(0);
  bool held_key = st.i64(1) > 0;
  if (user_id == c.user_id) {
    if (role == "owner")
      throw ApiError{403, "owner-cannot-leave",
                     "An owner can't leave a vault. Make someone else an owner and ask them to "
                     "remove you, or delete the vault."};
  } else {
    need_role(v, "manager", "removing people");
    if (role == "owner" && v.role != "owner")
      throw ApiError{403, "forbidden", "Only an owner can remove an owner."};
  }
  db.prepare("DELETE FROM members WHERE vault_id = ? AND user_id = ?").bind(1, id).bind(2, user_id).run();
  tx.commit();
  return Response::of({{"rotate", held_key}});
}

Response rotate(App& app, const Caller& c, const std::string& id, const Request& req) {
  json b = req.json_body();
  int64_t key_version = get_int(b, "key_version");
  std::string meta = get_opt_string(b, "meta", k_max_meta);
  if (!meta.empty()) get_b64(b, "meta", k_max_meta, true);
  auto envs_it = b.find("envelopes");
  auto items_it = b.find("items");
  if (envs_it == b.end() || items_it == b.end() || !envs_it->is_array() || !items_it->is_array())
    throw bad_request("A new key needs \"envelopes\" and \"items\" lists.");
  const json& envs = *envs_it;
  const json& items = *items_it;

  Db& db = *app.db;
  Transaction tx(db);
  VaultRow v = vault_for(db, id, c);
  need_role(v, "manager", "changing its key");
  if (key_version != v.key_version + 1)
    throw ApiError{409, "conflict",
                   "Someone else moved this vault to a new key first. Sync and try again."};
  if (meta.empty() && !v.meta.empty())
    throw bad_request("The vault's name must be sealed again under the new key.");

  const ApiError out_of_date{409, "out-of-date",
                             "The vault changed while its key was being replaced. Sync and try again."};
  // Exactly one envelope per current member.
  std::map<std::string, Envelope> by_recipient;
  for (const json& j : envs) {
    Envelope e = parse_envelope(j);
    if (!by_recipient.emplace(e.recipient, e).second)
      throw bad_request("Two envelopes are for the same person.");
  }
  auto caller_idv = current_identity_version(db, c.user_id);
  std::vector<std::string> members;
  {
    auto st = db.prepare(
        "SELECT m.user_id, u.identity_version FROM members m JOIN users u ON u.id = m.user_id "
        "WHERE m.vault_id = ?");
    st.bind(1, id);
    while (st.step()) {
      std::string uid = st.text(0);
      auto it = by_recipient.find(uid);
      if (it == by_recipient.end()) throw out_of_date;
      std::optional<int64_t> idv;
      if (!st.is_null(1)) idv = st.i64(1);
      check_envelope(it->second, key_version, uid, idv, c.user_id, caller_idv);
      members.push_back(uid);
    }
  }
  if (members.size() != by_recipient.size()) throw out_of_date;

  // Every live item, each at its current revision, sealed again.
  std::map<std::string, int64_t> live;
  {
    auto st = db.prepare("SELECT id, revision FROM items WHERE vault_id = ? AND deleted = 0");
    st.bind(1, id);
    while (st.step()) live.emplace(st.text(0), st.i64(1));
  }
  std::set<std::string> seen;
  int64_t new_bytes = 0;
  for (const json& it : items) {
    if (!it.is_object()) throw bad_request("Each item must be {id, revision, ciphertext}.");
    std::string item_id = get_string(it, "id", 64);
    int64_t revision = get_int(it, "revision");
    new_bytes += int64_t(get_b64(it, "ciphertext", k_max_ciphertext).size());
    auto found = live.find(item_id);
    if (found == live.end() || found->second != revision || !seen.insert(item_id).second)
      throw out_of_date;
  }
  if (seen.size() != live.size()) throw out_of_date;

  int64_t seq = next_seq(db);
  db.prepare(
        "UPDATE vaults SET key_version = ?, meta = ?, rotation_needed = 0, item_bytes = ?, key_seq = ? "
        "WHERE id = ?")
      .bind(1, key_version)
      .bind(2, meta)
      .bind(3, new_bytes)
      .bind(4, seq)
      .bind(5, id)
      .run();
  for (const auto& uid : members) store_envelope(db, id, uid, by_recipient.at(uid), seq);
  std::string now = iso_now();
  for (const json& it : items) {
    db.prepare(
          "UPDATE items SET ciphertext = ?, key_version = ?, revision = revision + 1, seq = ?, "
          "updated_at = ?, updated_by = ? WHERE id = ?")
        .bind(1, it["ciphertext"].get_ref<const std::string&>())
        .bind(2, key_version)
        .bind(3, seq)
        .bind(4, now)
        .bind(5, c.user_id)
        .bind(6, it["id"].get_ref<const std::string&>())
        .run();
  }
  tx.commit();
  return Response::empty();
}

// ---- items ------------------------------------------------------------------------------------

struct ItemRow {
  std::string vault_id;
  int64_t revision = 0;
  bool deleted = false;
  int64_t stored_size = 0;  // of the ciphertext held (none once deleted)
};

// The item with its vault as the caller sees it (see vault_for), in one query. Locks the item's
// row until the transaction ends (PostgreSQL: item writers run side by side; one waiting here
// reads the row as the one before it left it).
std::pair<ItemRow, VaultRow> item_for(Db& db, const std::string& id, const Caller& c) {
  auto st = db.prepare(db.dialect() == Dialect::sqlite
                           ? "SELECT i.vault_id, i.revision, i.deleted, "
                             "CASE WHEN i.deleted = 0 THEN length(CAST(i.ciphertext AS BLOB)) ELSE 0 END, "
                             "v.kind, v.meta, v.key_version, v.org_id, v.rotation_needed, m.role "
                             "FROM items i JOIN members m ON m.vault_id = i.vault_id AND m.user_id = ? "
                             "JOIN vaults v ON v.id = i.vault_id WHERE i.id = ?"
                           : "SELECT i.vault_id, i.revision, i.deleted, "
                             "CASE WHEN i.deleted = 0 THEN octet_length(i.ciphertext) ELSE 0 END, "
                             "v.kind, v.meta, v.key_version, v.org_id, v.rotation_needed, m.role "
                             "FROM items i JOIN members m ON m.vault_id = i.vault_id AND m.user_id = ? "
                             "JOIN vaults v ON v.id = i.vault_id WHERE i.id = ? FOR UPDATE OF i");
  st.bind(1, c.user_id).bind(2, id);
  if (!st.step()) throw k_item_not_found;
  ItemRow item{st.text(0), st.i64(1), st.i64(2) != 0, st.i64(3)};
  VaultRow vault{item.vault_id, st.text(4),      st.text(5), st.i64(6),
                 st.opt_text(7), st.i64(8) != 0, st.text(9)};
  return {item, vault};
}

// Tests: keeps an item write's transaction open after it has written, so that others commit
// around it.
void hold_write_for_test(App& app) {
  if (app.opts.write_delay_test_ms <= 0) return;
  std::fprintf(stdout, "holding an item write open for %d ms\n", app.opts.write_delay_test_ms);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(app.opts.write_delay_test_ms));
}

// An item of a vault the caller is not in is answered as an unknown one.
void refuse_existing_item(Db& db, const std::string& id, const Caller& c) {
  auto st = db.prepare(
      "SELECT EXISTS(SELECT 1 FROM members m WHERE m.vault_id = i.vault_id AND m.user_id = ?2) "
      "FROM items i WHERE i.id = ?1");
  st.bind(1, id).bind(2, c.user_id);
  if (st.step()) {
    if (st.i64(0) == 0) throw k_item_not_found;
    throw ApiError{409, "exists", "An item with that id exists already."};
  }
}

// As refuse_existing_item() for each of `ids` in turn, in one query.
void refuse_existing_items(Db& db, const std::vector<std::string>& ids, const Caller& c) {
  auto st = db.prepare(
      db.dialect() == Dialect::sqlite
          ? "SELECT i.id, EXISTS(SELECT 1 FROM members m WHERE m.vault_id = i.vault_id AND m.user_id = ?2) "
            "FROM items i WHERE i.id IN (SELECT value FROM json_each(?1))"
          : "SELECT i.id, EXISTS(SELECT 1 FROM members m WHERE m.vault_id = i.vault_id AND m.user_id = ?2) "
            "FROM items i WHERE i.id IN (SELECT jsonb_array_elements_text(CAST(?1 AS jsonb)))");
  st.bind(1, json(ids).dump()).bind(2, c.user_id);
  std::map<std::string, bool> found;
  while (st.step()) found[st.text(0)] = st.i64(1) != 0;
  for (const auto& id : ids) {
    auto it = found.find(id);
    if (it == found.end()) continue;
    if (!it->second) throw k_item_not_found;
    throw ApiError{409, "exists", "An item with that id exists already."};
  }
}

// A new item at revision 1, sent with the commit. Another writer may have created the same id
// since it was looked for (item writers run side by side on PostgreSQL): the insert, and so the
// commit, then fails on the id, a broken constraint; see refuse_taken_ids().
void insert_item(Db& db, const std::string& id, const std::string& vault_id, int64_t key_version,
                 const std::string& ciphertext, const std::string& at, const Caller& c) {
  db.prepare(
        "INSERT INTO items(id, vault_id, key_version, revision, ciphertext, updated_at, "
        "updated_by, seq) VALUES (?, ?, ?, 1, ?, ?, ?, " + db.change_stamp() + ")")
      .bind(1, id)
      .bind(2, vault_id)
      .bind(3, key_version)
      .bind(4, ciphertext)
      .bind(5, at)
      .bind(6, c.user_id)
      .queue();
}

// After a create's transaction failed on a broken constraint: an id another writer took meanwhile
// is answered as if it had been found when looked for; any other failure stays what it was.
template <typename Ids>
void refuse_taken_ids(Db& db, const DbError& e, const Ids& ids, const Caller& c) {
  if (e.code != 19) return;
  for (const std::string& id : ids) refuse_existing_item(db, id, c);
}

ApiError conflict(int64_t revision) {
  return ApiError{409, "conflict",
                  "This item changed on another device. Save again to keep your version.",
                  {{"item", {{"revision", revision}}}}};
}

const ApiError k_stale_key{409, "stale-key",
                           "This vault moved to a new key. Sync and try again."};

Response create_item(App& app, const Caller& c, const Request& req) {
  json b = req.json_body();
  std::string id = get_string(b, "id", 64);
  if (!is_uuid(id)) throw bad_request("An item id must be a lower-case UUID.");
  std::string vault_id = get_string(b, "vault", 64);
  int64_t key_version = get_int(b, "key_version");
  std::string ciphertext = get_b64(b, "ciphertext", k_max_ciphertext);

  Db& db = *app.db;
  try {
    Transaction tx(db, Transaction::items);
    VaultRow v = vault_for(db, vault_id, c);
    need_role(v, "editor", "changing items");
    if (key_version != v.key_version) throw k_stale_key;
    refuse_existing_item(db, id, c);
    account_vault_content(db, vault_id, int64_t(ciphertext.size()), 1);
    insert_item(db, id, vault_id, key_version, ciphertext, iso_now(), c);
    hold_write_for_test(app);
    tx.commit();
  } catch (const DbError& e) {
    refuse_taken_ids(db, e, std::array{id}, c);
    throw;
  }
  return Response::of({{"id", id}, {"revision", 1}});
}

// Several new items of one vault in one transaction: all of them or none. An import sends its
// items this way, so a few thousand cost a few commits instead of one each.
constexpr size_t k_max_batch_items = 500;

Response create_items(App& app, const Caller& c, const Request& req) {
  json b = req.json_body();
  std::string vault_id = get_string(b, "vault", 64);
  int64_t key_version = get_int(b, "key_version");
  auto list = b.find("items");
  if (list == b.end() || !list->is_array() || list->empty() || list->size() > k_max_batch_items)
    throw bad_request("A batch needs \"items\": a list of 1 to " + std::to_string(k_max_batch_items) + " items.");
  struct NewItem {
    std::string id;
    std::string ciphertext;
  };
  std::vector<NewItem> items;
  items.reserve(list->size());
  std::set<std::string> ids;
  int64_t bytes = 0;
  for (const auto& it : *list) {
    if (!it.is_object()) throw bad_request("Each item of a batch is an object with \"id\" and \"ciphertext\".");
    std::string id = get_string(it, "id", 64);
    if (!is_uuid(id)) throw bad_request("An item id must be a lower-case UUID.");
    if (!ids.insert(id).second) throw bad_request("A batch names the item " + id + " twice.");
    std::string ciphertext = get_b64(it, "ciphertext", k_max_ciphertext);
    bytes += int64_t(ciphertext.size());
    items.push_back({std::move(id), std::move(ciphertext)});
  }

  Db& db = *app.db;
  json created = json::array();
  try {
    Transaction tx(db, Transaction::items);
    VaultRow v = vault_for(db, vault_id, c);
    need_role(v, "editor", "changing items");
    if (key_version != v.key_version) throw k_stale_key;
    std::vector<std::string> in_order;
    for (const auto& item : items) in_order.push_back(item.id);
    refuse_existing_items(db, in_order, c);
    account_vault_content(db, vault_id, bytes, int64_t(items.size()));
    std::string at = iso_now();
    for (const auto& item : items) {
      insert_item(db, item.id, vault_id, key_version, item.ciphertext, at, c);
      created.push_back({{"id", item.id}, {"revision", 1}});
    }
    hold_write_for_test(app);
    tx.commit();
  } catch (const DbError& e) {
    refuse_taken_ids(db, e, ids, c);
    throw;
  }
  return Response::of({{"items", created}});
}

Response update_item(App& app, const Caller& c, const std::string& id, const Request& req) {
  json b = req.json_body();
  std::string ciphertext = get_b64(b, "ciphertext", k_max_ciphertext);
  int64_t key_version = get_int(b, "key_version");
  int64_t revision = get_int(b, "revision");

  Db& db = *app.db;
  Transaction tx(db, Transaction::items);
  auto [item, v] = item_for(db, id, c);
  need_role(v, "editor", "changing items");
  // A deletion raises the revision too, so whoever read the item before it was deleted hears of
  // a conflict first, like any other change made elsewhere.
  if (revision != item.revision) throw conflict(item.revision);
  if (item.deleted)
    throw ApiError{404, "gone", "This item was deleted on another device."};
  if (key_version != v.key_version) throw k_stale_key;
  account_vault_content(db, item.vault_id, int64_t(ciphertext.size()) - item.stored_size, 0);
  // Sent with the commit: the row is locked, so nothing can make it fail but the database itself.
  db.prepare(
        "UPDATE items SET ciphertext = ?, key_version = ?, revision = revision + 1, seq = " + db.change_stamp() +
        ", updated_at = ?, updated_by = ? WHERE id = ?")
      .bind(1, ciphertext)
      .bind(2, key_version)
      .bind(3, iso_now())
      .bind(4, c.user_id)
      .bind(5, id)
      .queue();
  hold_write_for_test(app);
  tx.commit();
  return Response::of({{"id", id}, {"revision", item.revision + 1}});
}

Response delete_item(App& app, const Caller& c, const std::string& id, const Request& req) {
  json b = req.json_body();
  int64_t revision = get_int(b, "revision");
  Db& db = *app.db;
  Transaction tx(db, Transaction::items);
  auto [item, v] = item_for(db, id, c);
  need_role(v, "editor", "changing items");
  if (revision != item.revision) throw conflict(item.revision);
  if (item.deleted) throw ApiError{404, "gone", "This item was deleted on another device."};
  account_vault_content(db, item.vault_id, -item.stored_size, -1);
  // The row stays as a tombstone so that other devices learn of the deletion at their next sync.
  db.prepare(
        "UPDATE items SET ciphertext = '', deleted = 1, revision = revision + 1, seq = " + db.change_stamp() +
        ", updated_at = ?, updated_by = ? WHERE id = ?")
      .bind(1, iso_now())
      .bind(2, c.user_id)
      .bind(3, id)
      .queue();
  hold_write_for_test(app);
  tx.commit();
  return Response::empty();
}

// ---- devices ----------------------------------------------------------------------------------

Response devices(App& app, const Caller& c) {
  auto st = app.db->prepare(
      "SELECT key_id, name, last_seen_at FROM devices WHERE user_id = ? ORDER BY created_at, key_id");
  st.bind(1, c.user_id);
  json out = json::array();
  while (st.step())
    out.push_back({{"key_id", st.text(0)},
                   {"name", st.text(1)},
                   {"current", st.text(0) == c.key_id},
                   {"last_seen_at", st.is_null(2) ? json(nullptr) : json(st.text(2))}});
  return Response::of({{"devices", out}});
}

Response sign_out_device(App& app, const Caller& c, const std::string& key) {
  std::string key_id = key == "current" ? c.key_id : key;
  Db& db = *app.db;
  Transaction tx(db);
  db.prepare("DELETE FROM devices WHERE key_id = ? AND user_id = ?")
      .bind(1, key_id)
      .bind(2, c.user_id)
      .run();
  if (db.changes() == 0) throw ApiError{404, "not-found", "That device isn't signed in."};
  tx.commit();
  return Response::empty();
}

std::vector<std::string> split_path(const std::string& sub) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= sub.size()) {
    size_t slash = sub.find('/', start);
    if (slash == std::string::npos) slash = sub.size();
    if (slash > start) out.push_back(sub.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

[[noreturn]] void not_allowed() {
  throw ApiError{405, "method-not-allowed", "That address doesn't take this kind of request."};
}

}  // namespace

Response handle_api(App& app, const Request& req, const std::string& sub) {
  auto p = split_path(sub);
  const std::string& m = req.method;
  auto is = [&](std::initializer_list<const char*> parts) {
    if (p.size() != parts.size()) return false;
    size_t i = 0;
    for (const char* part : parts) {
      if (*part != '*' && p[i] != part) return false;
      i++;
    }
    return true;
  };

  if (is({"link", "exchange"})) {
    if (m != "POST") not_allowed();
    return link_exchange(app, req);
  }
  bool known = is({"me"}) || is({"identity"}) || is({"sync"}) || is({"vaults"}) ||
               is({"vaults", "*"}) || is({"vaults", "*", "candidates"}) ||
               is({"vaults", "*", "members", "*"}) || is({"vaults", "*", "rotate"}) ||
               is({"items"}) || is({"items", "*"}) || is({"icons"}) || is({"devices"}) ||
               is({"devices", "*"});
  if (!known) throw ApiError{404, "not-found", "There's nothing at this address."};
  Caller c = authenticate(app, req);

  if (is({"me"}) && m == "GET") return me(app, c);
  if (is({"identity"}) && m == "POST") return register_identity(app, c, req);
  if (is({"sync"}) && m == "GET") return sync(app, c, req);
  if (is({"vaults"}) && m == "POST") return create_vault(app, c, req);
  if (is({"vaults", "*"}) && m == "PATCH") return update_vault(app, c, p[1], req);
  if (is({"vaults", "*"}) && m == "DELETE") return delete_vault(app, c, p[1]);
  if (is({"vaults", "*", "candidates"}) && m == "GET") return candidates(app, c, p[1], req);
  if (is({"vaults", "*", "members", "*"}) && m == "PUT") return put_member(app, c, p[1], p[3], req);
  if (is({"vaults", "*", "members", "*"}) && m == "DELETE") return remove_member(app, c, p[1], p[3]);
  if (is({"vaults", "*", "rotate"}) && m == "POST") return rotate(app, c, p[1], req);
  if (is({"items"}) && m == "POST") return create_item(app, c, req);
  if (is({"items", "batch"}) && m == "POST") return create_items(app, c, req);
  if (is({"items", "*"}) && m == "PUT") return update_item(app, c, p[1], req);
  if (is({"items", "*"}) && m == "DELETE") return delete_item(app, c, p[1], req);
  if (is({"icons"}) && m == "POST") return site_icons(app, req.json_body());
  if (is({"devices"}) && m == "GET") return devices(app, c);
  if (is({"devices", "*"}) && m == "DELETE") return sign_out_device(app, c, p[1]);
  not_allowed();
}

}  // namespace zps
