/*
 * Reads typed fields out of a parsed JSON request body, throwing an ApiError that names the field:
 * 400 for a missing, wrong-kind or empty field, 413 for overlong text. The optional readers treat
 * a missing key and a JSON null alike and return the fallback, but still refuse any other wrong
 * kind. get_opt_string and get_b64 go through get_string, so length and emptiness are checked in
 * one place. The remaining helpers look up identities, users and organizations, and normalize or
 * loosely check email addresses.
 */
#include "api_util.hh"

#include <glib.h>

#include "util.hh"

namespace zps {

std::string get_string(const json& j, const char* key, size_t max_len, bool allow_empty) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string())
    throw bad_request(std::string("The request needs \"") + key + "\" as text.");
  const std::string& s = it->get_ref<const std::string&>();
  if (!allow_empty && s.empty())
    throw bad_request(std::string("The request's \"") + key + "\" is empty.");
  // max_len counts bytes of the UTF-8 text, not characters; the empty check comes first, so an
  // empty text refused there is a 400, never a 413.
  if (s.size() > max_len)
    throw ApiError{413, "too-large", std::string("The request's \"") + key + "\" is too long."};
  return s;
}

int64_t get_int(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer())
    throw bad_request(std::string("The request needs \"") + key + "\" as a whole number.");
  return it->get<int64_t>();
}

std::string get_opt_string(const json& j, const char* key, size_t max_len, const std::string& fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  return get_string(j, key, max_len, true);
}

bool get_opt_bool(const json& j, const char* key, bool fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  if (!it->is_boolean())
    throw bad_request(std::string("The request's \"") + key + "\" must be true or false.");
  return it->get<bool>();
}

const json& get_opt_array(const json& j, const char* key) {
  // A function-local static, so the returned reference outlives the call.
  static const json empty = json::array();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return empty;
  if (!it->is_array()) throw bad_request(std::string("The request's \"") + key + "\" must be a list.");
  return *it;
}

std::string get_b64(const json& j, const char* key, size_t max_len, bool allow_empty) {
  std::string s = get_string(j, key, max_len, allow_empty);
  std::vector<unsigned char> bytes;
  // The decoded bytes are only checked and dropped: the caller gets the text as sent. An allowed
  // empty text skips decoding.
  if (!s.empty() && !unb64(s, bytes))
    throw bad_request(std::string("The request's \"") + key + "\" isn't base64.");
  return s;
}

int64_t next_seq(Db& db) {
  auto st = db.prepare("SELECT " + db.change_stamp());
  st.step();
  return st.i64(0);
}

json identity_record(Db& db, const std::string& user_id, std::optional<int64_t> version) {
  // No version means no query and null; a version without a stored row is null too.
  if (!version) return nullptr;
  auto st = db.prepare("SELECT ecdh, sign FROM identities WHERE user_id = ? AND version = ?");
  st.bind(1, user_id).bind(2, *version);
  if (!st.step()) return nullptr;
  return json{{"ecdh", st.text(0)}, {"sign", st.text(1)}, {"version", *version}};
}

std::optional<int64_t> current_identity_version(Db& db, const std::string& user_id) {
  auto st = db.prepare("SELECT identity_version FROM users WHERE id = ?");
  st.bind(1, user_id);
  // An unknown user and a NULL identity_version both give nullopt.
  if (!st.step() || st.is_null(0)) return std::nullopt;
  return st.i64(0);
}

std::optional<std::string> user_org(Db& db, const std::string& user_id) {
  auto st = db.prepare("SELECT org_id FROM users WHERE id = ?");
  st.bind(1, user_id);
  if (!st.step()) return std::nullopt;
  return st.opt_text(0);
}

json organization_record(Db& db, const std::optional<std::string>& org_id) {
  if (!org_id) return nullptr;
  auto st = db.prepare("SELECT name, can_share FROM organizations WHERE id = ?");
  st.bind(1, *org_id);
  if (!st.step()) return nullptr;
  // can_share is stored as an integer; any nonzero value reads as true.
  return json{{"id", *org_id}, {"name", st.text(0)}, {"can_share", st.i64(1) != 0}};
}

std::string normal_email(std::string_view email) {
  std::string t = trim(email);
  // Invalid UTF-8 gives the empty string, which plausible_email then refuses for lacking an '@'.
  if (!g_utf8_validate(t.data(), gssize(t.size()), nullptr)) return "";
  g_autofree char* low = g_utf8_strdown(t.data(), gssize(t.size()));
  return low;
}

// Example: "a@b" passes (at=1 > 0, 2 < 3); "@b", "a@" and "a@@b" fail.
bool plausible_email(const std::string& email) {
  size_t at = email.find('@');
  return email.size() <= 254 && at != std::string::npos && at > 0 && at + 1 < email.size() &&
         email.find('@', at + 1) == std::string::npos &&
         email.find_first_of(" \t\r\n<>") == std::string::npos;
}

}  // namespace zps
