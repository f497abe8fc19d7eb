// The account service: the sign-in, sign-up and account pages under /account/, and the small JSON
// API they call. The pages derive everything from the password in the browser; the server only
// sees an authentication key derived one-way from the account vault key, and keeps an Argon2id
// hash of it.
#include <algorithm>
#include <sodium.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "api_util.hh"
#include "app.hh"
#include "mail_proof.hh"
#include "orgs.hh"
#include "sign_in_limits.hh"
#include "util.hh"

namespace zps {
namespace {

constexpr int64_t k_code_lifetime_ms = 5 * 60 * 1000;

const char* k_page_csp =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' data:; form-action 'none'; frame-ancestors 'none'; base-uri 'none'";

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Response static_file(const std::string& path, const char* content_type) {
  auto data = read_file(path);
  if (!data) throw ApiError{404, "not-found", "There's nothing at this address."};
  Response r{200, content_type, *data, {}};
  r.headers.push_back({"Cache-Control", "no-cache"});
  r.headers.push_back({"Content-Security-Policy", k_page_csp});
  // The sign-in address carries the state and the handoff key; no other site needs to see it.
  r.headers.push_back({"Referrer-Policy", "no-referrer"});
  r.headers.push_back({"X-Frame-Options", "DENY"});
  return r;
}

const char* content_type_of(const std::string& name) {
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".js") == 0) return "text/javascript";
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".css") == 0) return "text/css";
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".svg") == 0) return "image/svg+xml";
  return "application/octet-stream";
}

std::vector<unsigned char> get_auth_key(const json& b, const char* key) {
  std::string text = get_string(b, key, 128);
  std::vector<unsigned char> bytes;
  if (!unb64(text, bytes) || bytes.size() != 32)
    throw bad_request(std::string("The request's \"") + key + "\" isn't a 32-byte key.");
  return bytes;
}

void wipe(std::string& s) {
  sodium_memzero(s.data(), s.size());
  s.clear();
}

void wipe(std::vector<unsigned char>& v) {
  sodium_memzero(v.data(), v.size());
  v.clear();
}

std::string hash_auth_key(const std::vector<unsigned char>& key) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, reinterpret_cast<const char*>(key.data()), key.size(),
                        crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    throw std::runtime_error("password hashing ran out of memory");
  std::string hash = out;
  sodium_memzero(out, sizeof out);
  return hash;
}

bool verify_auth_key(const std::string& hash, const std::vector<unsigned char>& key) {
  return crypto_pwhash_str_verify(hash.c_str(), reinterpret_cast<const char*>(key.data()),
                                  key.size()) == 0;
}

// What an unknown address is checked against, so that its answer takes as long as a known one's
// and the timing does not tell which addresses have accounts. Made on first use, on a worker.
const std::string& dummy_hash() {
  static const std::string hash = hash_auth_key(random_bytes(32));
  return hash;
}

const ApiError k_wrong_password{401, "wrong-password",
                                "That e-mail address and password don't match an account."};

struct Account {
  std::string id, email, name;
  std::optional<std::string> previous_key;
};

// Checking an account's key, in the three steps of a deferred answer: the stored hash is read on
// the main loop, the key is verified against it on a worker, and the account is read again inside
// the answer's transaction. That last read goes ahead only while the hash is still the one verified,
// so a password change that landed meanwhile wins over a check made against the password before it.
class KeyCheck {
 public:
  KeyCheck(Db& db, const std::string& email, std::vector<unsigned char> key) : m_key(std::move(key)) {
    // An account still waiting for its address to be proven cannot sign in: it is as if there
    // were none yet.
    auto st = db.prepare("SELECT id, auth_hash FROM users WHERE email = ? AND pending = 0");
    st.bind(1, email);
    if (st.step()) {
      m_id = st.text(0);
      m_hash = st.text(1);
    }
  }
  ~KeyCheck() {
    wipe(m_key);
    wipe(m_hash);
  }
  KeyCheck(const KeyCheck&) = delete;
  KeyCheck& operator=(const KeyCheck&) = delete;

  // On the worker. An unknown address costs the same hash as a known one.
  void verify() {
    m_verified = verify_auth_key(m_id ? m_hash : dummy_hash(), m_key) && m_id.has_value();
    wipe(m_key);
  }
  bool verified() const { return m_verified; }

  // On the main loop, inside the answer's transaction: the account, or k_wrong_password.
  Account account(Db& db) const {
    if (!m_verified) throw k_wrong_password;
    auto st = db.prepare("SELECT id, email, name, auth_hash, previous_key FROM users WHERE id = ?");
    st.bind(1, *m_id);
    if (!st.step()) throw k_wrong_password;
    std::string hash = st.text(3);
    bool unchanged = constant_time_equal(hash, m_hash);
    wipe(hash);
    if (!unchanged) throw k_wrong_password;
    return Account{st.text(0), st.text(1), st.text(2), st.opt_text(4)};
  }

 private:
  std::vector<unsigned char> m_key;
  std::optional<std::string> m_id;  // none: no account has the address
  std::string m_hash;
  bool m_verified = false;
};

// A new key's hash, made on a worker.
struct NewHash {
  std::vector<unsigned char> key;
  std::string hash;

  explicit NewHash(std::vector<unsigned char> k) : key(std::move(k)) {}
  ~NewHash() {
    wipe(key);
    wipe(hash);
  }
  NewHash(const NewHash&) = delete;
  NewHash& operator=(const NewHash&) = delete;

  void make() {
    hash = hash_auth_key(key);
    wipe(key);
  }
};

std::string read_email(const json& b, const char* key) {
  std::string email = normal_email(get_string(b, key, 320));
  if (!plausible_email(email))
    throw ApiError{400, "bad-email", "Enter an e-mail address, like name@example.com."};
  return email;
}

std::optional<std::string> read_challenge(const json& b) {
  auto it = b.find("challenge");
  if (it == b.end() || it->is_null()) return std::nullopt;
  std::string c = get_string(b, "challenge", 64);
  static const std::regex form("^[A-Za-z0-9_-]{43}$");
  if (!std::regex_match(c, form))
    throw bad_request("The sign-in address's challenge isn't a PKCE S256 challenge.");
  return c;
}

// A single-use code for this account, bound to the app's PKCE challenge.
std::string make_link_code(Db& db, const std::string& user_id, const std::string& challenge) {
  auto bytes = random_bytes(32);
  std::string code = b64url(bytes.data(), bytes.size());
  db.prepare("DELETE FROM link_codes WHERE expires_ms < ?").bind(1, now_ms()).run();
  db.prepare("INSERT INTO link_codes(code_hash, user_id, challenge, expires_ms) VALUES (?, ?, ?, ?)")
      .bind(1, sha256_hex(code))
      .bind(2, user_id)
      .bind(3, challenge)
      .bind(4, now_ms() + k_code_lifetime_ms)
      .run();
  return code;
}

// What a sign-in's answer depends on besides the account, taken from the request as it comes so
// that nothing else of the body is kept for the deferred part.
// The challenge is judged only once the key has been: a wrong key is told as such first.
struct ReplyWish {
  json challenge;  // the request's field as sent, or null
  bool previous = false;
};

ReplyWish read_reply_wish(const json& b) {
  auto it = b.find("challenge");
  return ReplyWish{it == b.end() ? json() : *it, get_opt_bool(b, "previous")};
}

json signed_in_reply(Db& db, const Account& a, const ReplyWish& wish) {
  json reply{{"email", a.email}, {"name", a.name}};
  if (auto challenge = read_challenge(json{{"challenge", wish.challenge}}))
    reply["code"] = make_link_code(db, a.id, *challenge);
  if (wish.previous && a.previous_key) reply["previous"] = *a.previous_key;
  return reply;
}

// Each handler below reads and checks the request as it comes, then leaves the hashing to a worker
// (Response::later) and finishes on the main loop in one transaction.

// A sign-up on a server that sends mail. The answer is the same whether the address has an account
// or not, so it tells a stranger nothing; the address's owner learns by mail: a link that proves
// the address and lets the new account sign in, or a note that the address has an account.
Response sign_up_by_mail(App& app, const Request& req, std::shared_ptr<NewHash> fresh,
                         const std::string& email, const std::string& name,
                         const std::string& invitation) {
  if (!client_may_request_mail(*app.db, req.client))
    throw ApiError{429, "slow-down", "Too many sign-ups from here. Try again in an hour.",
                   json{{"retry_after", 3600}}};
  return Response::later([fresh] { fresh->make(); }, [&app, fresh, email, name, invitation,
                                                      client = req.client] {
    Db& db = *app.db;
    Transaction tx(db);
    bool taken = active_account_has(db, email);
    std::optional<std::string> org;
    if (!trim(invitation).empty()) {
      // Checked alike for a taken address, so the answer does not tell; used only by an account
      // being made.
      if (!invitation_valid(db, invitation))
        throw ApiError{400, "bad-invitation",
                       "That invitation code isn't valid any more. Ask your administrator for a new one."};
      if (!taken) org = redeem_invitation(db, invitation);
    }
    std::optional<std::string> code;
    if (!taken) {
      std::string id = upsert_waiting_account(db, email, name, fresh->hash, org);
      code = issue_proof(db, id, email, app.opts.proof_lifetime_ms);
    }
    bool mail = count_mail(db, email, client);
    tx.commit();
    if (mail) code ? mail_proof(app, email, *code) : mail_address_taken(app, email);
    return Response::of({{"email", email}, {"check_mail", true},
                         {"message", "We sent a mail to " + email +
                                         ". Follow it to confirm your address, then sign in."}},
                        202);
  });
}

Response sign_up(App& app, const Request& req) {
  json b = req.json_body();
  std::string email = read_email(b, "email");
  std::string name = trim(get_opt_string(b, "name", 400));
  if (name.empty()) name = email.substr(0, email.find('@'));
  if (name.size() > 100) throw bad_request("That name is too long.");
  auto fresh = std::make_shared<NewHash>(get_auth_key(b, "auth_key"));
  read_challenge(b);
  ReplyWish wish = read_reply_wish(b);
  std::string invitation = get_opt_string(b, "invitation", 256);
  check_sign_in_allowed(*app.db, "", req.client);
  if (mail_on(app)) return sign_up_by_mail(app, req, fresh, email, name, invitation);

  // Without mail, the answer says when an address has an account: nobody else could tell its
  // owner. Each such answer counts against the client address, so addresses can't be swept.
  return Response::later([fresh] { fresh->make(); }, [&app, fresh, wish, email, name, invitation,
                                                      client = req.client] {
    Db& db = *app.db;
    // An account left waiting for a proof while this server sent mail can never be proven now;
    // a sign-up without mail proves no more than it did, so it takes the address over.
    forget_waiting_account(db, email);
    {
      auto st = db.prepare("SELECT 1 FROM users WHERE email = ?");
      st.bind(1, email);
      if (st.step()) {
        record_client_failure(db, client);
        throw ApiError{409, "email-taken",
                       "There's already an account for that e-mail address. Sign in instead."};
      }
    }
    Transaction tx(db);
    // An address proves nothing by itself: only an invitation code from the organization's
    // administrator makes a new account a member.
    std::optional<std::string> org;
    if (!trim(invitation).empty()) {
      org = redeem_invitation(db, invitation);
      if (!org)
        throw ApiError{400, "bad-invitation",
                       "That invitation code isn't valid any more. Ask your administrator for a new one."};
    }
    Account a{new_uuid(), email, name, std::nullopt};
    db.prepare(
          "INSERT INTO users(id, email, name, org_id, auth_hash, created_at) VALUES (?, ?, ?, ?, ?, ?)")
        .bind(1, a.id)
        .bind(2, email)
        .bind(3, name)
        .bind(4, org)
        .bind(5, fresh->hash)
        .bind(6, iso_now())
        .run();
    json reply = signed_in_reply(db, a, wish);
    tx.commit();
    return Response::of(reply, 201);
  });
}

Response sign_in(App& app, const Request& req) {
  json b = req.json_body();
  std::string email = read_email(b, "email");
  auto key = get_auth_key(b, "auth_key");
  ReplyWish wish = read_reply_wish(b);
  check_sign_in_allowed(*app.db, email, req.client);
  auto check = std::make_shared<KeyCheck>(*app.db, email, std::move(key));

  return Response::later([check] { check->verify(); }, [&app, check, wish, email, client = req.client] {
    Db& db = *app.db;
    if (!check->verified()) {
      record_sign_in_failure(db, email, client);
      throw k_wrong_password;
    }
    Transaction tx(db);
    Account a = check->account(db);
    clear_sign_in_failures(db, email, client);
    json reply = signed_in_reply(db, a, wish);
    tx.commit();
    return Response::of(reply);
  });
}

// A new password or e-mail address. The page sends the previous account vault key sealed under a
// key that only the new one gives, so the next sign-in can hand it to the app.
Response change(App& app, const Request& req) {
  json b = req.json_body();
  std::string email = read_email(b, "email");
  auto key = get_auth_key(b, "auth_key");
  std::string new_email = b.contains("new_email") ? read_email(b, "new_email") : email;
  auto fresh = std::make_shared<NewHash>(get_auth_key(b, "new_auth_key"));
  std::string previous = get_b64(b, "previous", 1024);
  bool sign_out = get_opt_bool(b, "sign_out_devices");
  check_sign_in_allowed(*app.db, email, req.client);
  auto check = std::make_shared<KeyCheck>(*app.db, email, std::move(key));

  // The new key is hashed only for a key that matched: a wrong one costs the server one hash.
  auto work = [check, fresh] {
    check->verify();
    if (check->verified()) fresh->make();
  };
  return Response::later(work, [&app, check, fresh, email, new_email, previous, sign_out,
                                 client = req.client] {
    Db& db = *app.db;
    if (!check->verified()) {
      record_sign_in_failure(db, email, client);
      throw k_wrong_password;
    }
    Transaction tx(db);
    Account a = check->account(db);
    clear_sign_in_failures(db, email, client);
    if (new_email != a.email) {
      auto st = db.prepare("SELECT 1 FROM users WHERE email = ?");
      st.bind(1, new_email);
      if (st.step())
        throw ApiError{409, "email-taken", "There's already an account for that e-mail address."};
    }
    db.prepare("UPDATE users SET email = ?, auth_hash = ?, previous_key = ? WHERE id = ?")
        .bind(1, new_email)
        .bind(2, fresh->hash)
        .bind(3, previous)
        .bind(4, a.id)
        .run();
    // Membership was granted to the address the organization knew; a new one is not proven, so
    // the account leaves (its shared vaults move to a new key) until it is added again.
    bool left_org = new_email != a.email && user_org(db, a.id) && (leave_org(db, a.id), true);
    // What was proven was the old address. With mail, the new one is sent its own proof.
    std::optional<std::string> proof;
    if (new_email != a.email) {
      drop_proof(db, a.id);
      if (mail_on(app) && count_mail(db, new_email, client))
        proof = issue_proof(db, a.id, new_email, app.opts.proof_lifetime_ms);
    }
    int64_t signed_out = 0;
    if (sign_out) {
      db.prepare("DELETE FROM devices WHERE user_id = ?").bind(1, a.id).run();
      signed_out = db.changes();
    }
    tx.commit();
    if (proof) mail_proof(app, new_email, *proof);
    return Response::of({{"email", new_email}, {"left_organization", left_org},
                         {"signed_out_devices", signed_out}, {"proof_sent", proof.has_value()}});
  });
}

const ApiError k_mail_off{409, "mail-off",
                          "This server doesn't send mail, so it can't confirm addresses. Ask your "
                          "administrator to add you to your organization."};

// Uses a code from a proof mail. The code alone is the proof: only the address's owner has it.
Response prove(App& app, const Request& req) {
  json b = req.json_body();
  std::string code = get_string(b, "code", 200);
  check_sign_in_allowed(*app.db, "", req.client);
  Db& db = *app.db;
  Transaction tx(db);
  auto proven = redeem_proof(db, code);
  if (!proven) {
    tx.commit();
    record_client_failure(db, req.client);
    throw ApiError{400, "bad-code",
                   "That code isn't valid: it may have been used already or be too old. Ask for a "
                   "new one."};
  }
  tx.commit();
  json reply{{"email", proven->email}, {"organization", nullptr}};
  if (proven->joined_org) reply["organization"] = *proven->joined_org;
  return Response::of(reply);
}

// Sends a proof of an account's present address (an account made before this server sent mail,
// or whose first code ran out).
Response send_proof(App& app, const Request& req) {
  json b = req.json_body();
  std::string email = read_email(b, "email");
  auto key = get_auth_key(b, "auth_key");
  if (!mail_on(app)) throw k_mail_off;
  check_sign_in_allowed(*app.db, email, req.client);
  if (!client_may_request_mail(*app.db, req.client))
    throw ApiError{429, "slow-down", "Too many mails asked for from here. Try again in an hour.",
                   json{{"retry_after", 3600}}};
  auto check = std::make_shared<KeyCheck>(*app.db, email, std::move(key));
  return Response::later([check] { check->verify(); }, [&app, check, email, client = req.client] {
    Db& db = *app.db;
    if (!check->verified()) {
      record_sign_in_failure(db, email, client);
      throw k_wrong_password;
    }
    Transaction tx(db);
    Account a = check->account(db);
    clear_sign_in_failures(db, email, client);
    if (!count_mail(db, a.email, client))
      throw ApiError{429, "slow-down", "We sent this address several mails already. Try again in an hour.",
                     json{{"retry_after", 3600}}};
    std::string code = issue_proof(db, a.id, a.email, app.opts.proof_lifetime_ms);
    tx.commit();
    mail_proof(app, a.email, code);
    return Response::of({{"email", a.email}, {"check_mail", true}}, 202);
  });
}

}  // namespace

Response handle_account(App& app, const Request& req) {
  const std::string& p = req.path;
  const std::string& pages = app.opts.pages_dir;
  if (p.compare(0, 13, "/account/api/") == 0) {
    if (req.method != "POST")
      throw ApiError{405, "method-not-allowed", "That address doesn't take this kind of request."};
    // JSON only: a form on another site cannot send this without a preflight we never grant.
    if (req.content_type.compare(0, 16, "application/json") != 0)
      throw ApiError{415, "bad-request", "Send JSON."};
    std::string what = p.substr(13);
    if (what == "signup") return sign_up(app, req);
    if (what == "signin") return sign_in(app, req);
    if (what == "change") return change(app, req);
    if (what == "prove") return prove(app, req);
    if (what == "send-proof") return send_proof(app, req);
    throw ApiError{404, "not-found", "There's nothing at this address."};
  }
  if (req.method != "GET" && req.method != "HEAD")
    throw ApiError{405, "method-not-allowed", "That address doesn't take this kind of request."};
  if (p == "/account/link/") {
    // A sign-in for an extension returns to that extension's pages: only to ones this server
    // was told to trust, so a crafted address cannot send the keys anywhere else.
    if (req.query_value("return") == "extension") {
      const auto& ids = app.opts.allow_extensions;
      if (std::find(ids.begin(), ids.end(), req.query_value("ext")) == ids.end())
        throw ApiError{400, "bad-extension", "This server doesn't sign in that browser extension."};
    }
    return static_file(pages + "/link.html", "text/html; charset=utf-8");
  }
  if (p == "/account/prove/") return static_file(pages + "/prove.html", "text/html; charset=utf-8");
  if (p == "/account/settings/")
    return static_file(pages + "/settings.html", "text/html; charset=utf-8");
  if (p == "/account" || p == "/account/" || p == "/account/settings")
    return Response{302, "text/plain", "", {{"Location", "/account/settings/"}}};
  // Only plain file names: nothing from the address can climb out of the two directories.
  static const std::regex asset("^/account/assets/([a-z0-9-]+\\.(js|css|svg))$");
  static const std::regex lib("^/account/lib/([a-z0-9-]+\\.js)$");
  std::smatch m;
  // The app's own look and mark, so the account pages read as part of it.
  if (p == "/account/ui/zentra.css") return static_file(app.opts.web_dir + "/src/ui/zentra.css", "text/css");
  if (p == "/account/icons/mark.svg") return static_file(app.opts.web_dir + "/icons/mark.svg", "image/svg+xml");
  if (std::regex_match(p, m, asset)) return static_file(pages + "/" + m[1].str(), content_type_of(m[1]));
  if (std::regex_match(p, m, lib))
    return static_file(app.opts.web_dir + "/src/lib/" + m[1].str(), "text/javascript");
  throw ApiError{404, "not-found", "There's nothing at this address."};
}

}  // namespace zps
