#include "updates/manifest.hh"

#include <glib.h>

namespace zentra::updates {
namespace {

std::optional<std::string> string_field(const nlohmann::json& obj, const char* name, std::string* error) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    *error = std::string("invalid type for `") + name + "`: expected a string";
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Reads `count` digits at `at`; -1 when they are not there.
int digits(std::string_view s, size_t at, size_t count) {
  if (at + count > s.size()) return -1;
  int n = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    n = n * 10 + (s[i] - '0');
  }
  return n;
}

}  // namespace

std::optional<std::string> rfc3339_error(std::string_view s) {
  int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  if (year < 0 || month < 0 || day < 0 || s[4] != '-' || s[7] != '-') return "expected a date as YYYY-MM-DD";
  if (month < 1 || month > 12) return "the month is out of range";
  if (day < 1 || !g_date_valid_dmy(static_cast<GDateDay>(day), static_cast<GDateMonth>(month), static_cast<GDateYear>(year == 0 ? 1 : year)))
    return "the day is out of range";
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't')) return "expected 'T' between the date and the time";
  int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (hour < 0 || minute < 0 || second < 0 || s[13] != ':' || s[16] != ':') return "expected a time as hh:mm:ss";
  if (hour > 23) return "the hour is out of range";
  if (minute > 59) return "the minute is out of range";
  if (second > 60) return "the second is out of range";  // 60: a leap second
  size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return "expected digits after the decimal point";
  }
  if (at >= s.size()) return "expected a time zone offset";
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh = digits(s, at + 1, 2), om = digits(s, at + 4, 2);
    if (oh < 0 || om < 0 || s[at + 3] != ':') return "expected a time zone offset as ±hh:mm";
    if (oh > 23 || om > 59) return "the time zone offset is out of range";
    at += 6;
  } else {
    return "expected a time zone offset";
  }
  if (at != s.size()) return "unexpected characters after the date-time";
  return std::nullopt;
}

Result<Manifest> read_manifest(const nlohmann::json& json) {
  if (!json.is_object()) return Error{"the updater response is not a JSON object"};
  Manifest m;
  m.raw = json;
  std::string error;

  auto version = string_field(json, "version", &error);
  if (!version && error.empty()) version = string_field(json, "name", &error);
  if (!error.empty()) return Error{error};
  if (!version) return Error{"the `version` field was not set on the updater response"};
  auto parsed = Version::parse(strip_leading_v(*version));
  if (!parsed) return Error{"invalid value for `version`: " + parsed.error()};
  m.version = std::move(parsed.value());

  m.notes = string_field(json, "notes", &error);
  if (!error.empty()) return Error{error};
  m.pub_date = string_field(json, "pub_date", &error);
  if (!error.empty()) return Error{error};
  if (m.pub_date)
    if (auto reason = rfc3339_error(*m.pub_date)) return Error{"invalid value for `pub_date`: " + *reason};

  if (auto it = json.find("platforms"); it != json.end() && !it->is_null()) {
    if (!it->is_object()) return Error{"invalid type for `platforms`: expected an object"};
    auto& platforms = m.platforms.emplace();
    for (const auto& [key, entry] : it->items()) {
      PlatformEntry e;
      // An entry that lacks a field or has one of the wrong type is simply not usable;
      // it must not spoil the entries of other platforms.
      if (entry.is_object()) {
        if (auto u = entry.find("url"); u != entry.end() && u->is_string()) e.url = u->get<std::string>();
        if (auto s = entry.find("signature"); s != entry.end() && s->is_string()) e.signature = s->get<std::string>();
      }
      platforms.emplace(key, std::move(e));
    }
    return m;
  }

  m.url = string_field(json, "url", &error);
  if (!error.empty()) return Error{error};
  if (!m.url) return Error{"the `url` field was not set on the updater response"};
  m.signature = string_field(json, "signature", &error);
  if (!error.empty()) return Error{error};
  if (!m.signature) return Error{"the `signature` field was not set on the updater response"};
  return m;
}

Result<PackageRef> pick_package(const Manifest& manifest, const std::vector<std::string>& keys) {
  if (!manifest.platforms) return PackageRef{*manifest.url, *manifest.signature, ""};
  for (const auto& key : keys) {
    auto it = manifest.platforms->find(key);
    if (it != manifest.platforms->end() && it->second.url && it->second.signature)
      return PackageRef{*it->second.url, *it->second.signature, key};
  }
  std::string list = "[";
  for (size_t i = 0; i < keys.size(); ++i) list += (i ? ", \"" : "\"") + keys[i] + "\"";
  list += "]";
  return Error{"None of the fallback platforms `" + list + "` were found in the response `platforms` object"};
}

}  // namespace zentra::updates
