#include "updates/endpoint.hh"

#include <charconv>
#include <cstdlib>

#include <glib.h>

namespace zentra::updates {
namespace {

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// A version may only carry ASCII letters, digits, '.', '-' and '+', but the address
// must stay unambiguous whatever it holds: '+' would read as a space in some servers.
std::string encode_version(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == '+' || c >= 0x7f) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::optional<uint64_t> parse_build_number(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

Result<std::string> endpoint_address(const char* override_value, const Settings& settings) {
  std::string base = settings.update_origin;
  if (override_value && g_utf8_validate(override_value, -1, nullptr)) base = override_value;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string address = base + "/api/updates/" + settings.product_slug + "/{{target}}/{{arch}}/{{current_version}}";
  if (auto build = parse_build_number(settings.build_number)) address += "?build=" + std::to_string(*build);

  g_autoptr(GError) error = nullptr;
  if (!g_uri_is_valid(address.c_str(), G_URI_FLAGS_NONE, &error))
    return Error{"bad update URL " + address + ": " + error->message};
  return address;
}

Result<std::string> endpoint(const Settings& settings) {
  return endpoint_address(std::getenv("ZENTRA_UPDATES_URL"), settings);
}

Status require_https(std::string_view address) {
  g_autofree char* scheme = g_uri_parse_scheme(std::string(address).c_str());
  if (!scheme || g_ascii_strcasecmp(scheme, "https") != 0)
    return Error{"The configured updater endpoint must use a secure protocol like `https`."};
  return success();
}

std::string os_name() { return "linux"; }

std::string arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__i386__)
  return "x86";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__arm__)
  return "arm";
#else
#error "unsupported processor family for updates"
#endif
}

std::string fill_placeholders(std::string_view address, const Version& current, PackageKind kind) {
  const std::pair<std::string, std::string> values[] = {
      {"current_version", encode_version(current.str())},
      {"target", os_name()},
      {"arch", arch_name()},
      {"bundle_type", package_kind_name(kind).value_or("unknown")},
  };
  std::string out(address);
  for (const auto& [name, value] : values)
    for (std::string_view open : {"{{", "%7B%7B", "%7b%7b"})
      for (std::string_view close : {"}}", "%7D%7D", "%7d%7d"})
        replace_all(out, std::string(open) + name + std::string(close), value);
  return out;
}

std::vector<std::string> platform_keys(PackageKind kind) {
  std::string base = os_name() + "-" + arch_name();
  std::vector<std::string> keys;
  if (auto name = package_kind_name(kind)) keys.push_back(base + "-" + *name);
  keys.push_back(base);
  return keys;
}

}  // namespace zentra::updates
