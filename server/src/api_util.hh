// Helpers the API and account handlers share: reading fields, counters, identity records.
#pragma once

#include <optional>
#include <string>

#include "app.hh"

namespace zps {

inline ApiError bad_request(const std::string& message) {
  return ApiError{400, "bad-request", message};
}

// Field readers: each refuses with a message naming the field when it is missing or of the wrong kind.
std::string get_string(const json& j, const char* key, size_t max_len = 4096, bool allow_empty = false);
int64_t get_int(const json& j, const char* key);
// An optional field: missing or null gives the fallback; any other kind than text is refused.
std::string get_opt_string(const json& j, const char* key, size_t max_len, const std::string& fallback = "");
bool get_opt_bool(const json& j, const char* key, bool fallback = false);
// An optional list: missing or null gives an empty list; anything else but a list is refused.
const json& get_opt_array(const json& j, const char* key);
// Base64 text (either alphabet) of at most max_len characters.
std::string get_b64(const json& j, const char* key, size_t max_len, bool allow_empty = false);

// The change stamp of what the open writing transaction writes (see Db::change_stamp).
int64_t next_seq(Db& db);

// {ecdh, sign, version} of a user's identity at a version, or null.
json identity_record(Db& db, const std::string& user_id, std::optional<int64_t> version);
std::optional<int64_t> current_identity_version(Db& db, const std::string& user_id);
std::optional<std::string> user_org(Db& db, const std::string& user_id);
json organization_record(Db& db, const std::optional<std::string>& org_id);

// Normal form of a username: trimmed and lower-cased (full Unicode lower-casing).
std::string normal_email(std::string_view email);
bool plausible_email(const std::string& email);

}  // namespace zps
