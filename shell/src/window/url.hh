#pragma once
// Parsing of web addresses the way a browser's `new URL(text)` does, so that the
// shell judges an address exactly as the page that handed it over would.
// Only absolute addresses are accepted: there is never a base to resolve against.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zentra::url {

struct Url {
  std::string scheme;  // lower-case, without ':'
  std::string username, password;  // percent-encoded
  // Serialised host: a lower-case ASCII domain (IDNs in punycode), a dotted IPv4
  // address, an IPv6 address in brackets, or for other schemes an opaque host kept as
  // written (percent-encoded). Empty for "file:" without a host; nullopt when the
  // address has no authority at all ("mailto:a@b.c").
  std::optional<std::string> host;
  std::optional<uint16_t> port;  // nullopt when absent or the scheme's default
  // Serialised path: "/"-separated segments ("/" for web schemes with an empty path),
  // or the opaque text after the scheme for addresses such as "mailto:a@b.c".
  std::string path;
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  // Whether the path is opaque text rather than segments ("mailto:", "data:", "javascript:").
  bool has_opaque_path() const noexcept { return !host && (path.empty() || path.front() != '/'); }
  // Whether the scheme is one with an authority of its own rules (http, https, ws, wss, ftp, file).
  bool is_special() const noexcept;
  // The normalised address, as `new URL(text).href` gives it. Always ASCII.
  std::string href() const;
};

// Default port of a special scheme; nullopt for "file" and every other scheme.
std::optional<uint16_t> default_port(std::string_view scheme) noexcept;

// Parses `input` (UTF-8; invalid sequences read as U+FFFD) as an absolute URL with no
// base. nullopt when it does not parse. Never throws except std::bad_alloc.
std::optional<Url> parse(std::string_view input);

}  // namespace zentra::url
