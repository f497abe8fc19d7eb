// Small helpers shared by the server: random values, encodings, digests and time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zps {

std::vector<unsigned char> random_bytes(size_t n);
std::string b64(const unsigned char* data, size_t n);
std::string b64url(const unsigned char* data, size_t n);
// Decodes standard or URL-safe base64, padding optional. False on anything else.
bool unb64(std::string_view text, std::vector<unsigned char>& out);
std::string sha256_hex(std::string_view data);
std::string sha256_b64url(std::string_view data);
// A fresh random (version 4) UUID in lower-case canonical form.
std::string new_uuid();
bool is_uuid(std::string_view text);
// ISO 8601 in UTC with milliseconds, as the app's item times are written.
std::string iso_now();
int64_t now_ms();
std::string lower_ascii(std::string_view s);
std::string trim(std::string_view s);
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace zps
