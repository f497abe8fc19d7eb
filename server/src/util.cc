#include "util.hh"

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace zps {

std::vector<unsigned char> random_bytes(size_t n) {
  std::vector<unsigned char> out(n);
  randombytes_buf(out.data(), n);
  return out;
}

static std::string to_b64(const unsigned char* data, size_t n, int variant) {
  std::string out(sodium_base64_encoded_len(n, variant), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string b64(const unsigned char* data, size_t n) {
  return to_b64(data, n, sodium_base64_VARIANT_ORIGINAL);
}

std::string b64url(const unsigned char* data, size_t n) {
  return to_b64(data, n, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

bool unb64(std::string_view text, std::vector<unsigned char>& out) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    if (c == '=') continue;
    s.push_back(c);
  }
  out.assign(s.size() * 3 / 4 + 3, 0);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), s.data(), s.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      end != s.data() + s.size())
    return false;
  out.resize(len);
  return true;
}

static void sha256(std::string_view data, unsigned char out[crypto_hash_sha256_BYTES]) {
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

std::string sha256_hex(std::string_view data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  sha256(data, d);
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return hex;
}

std::string sha256_b64url(std::string_view data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  sha256(data, d);
  return b64url(d, sizeof d);
}

std::string new_uuid() {
  auto b = random_bytes(16);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

bool is_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); i++) {
    char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string iso_now() {
  int64_t ms = now_ms();
  time_t secs = ms / 1000;
  struct tm tm;
  gmtime_r(&secs, &tm);
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms % 1000));
  return out;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zps
