#include "window/url.hh"

#include <unicode/uidna.h>

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

// A state machine over code points that follows the URL Standard's basic parser with
// no base URL, step for step, so the shell accepts and rewrites exactly the addresses
// the page's own URL parser (WebKit's) would.

namespace zentra::url {
namespace {

constexpr char32_t end_of_input = 0xFFFFFFFF;
constexpr char32_t replacement_character = 0xFFFD;

struct SpecialScheme {
  std::string_view name;
  std::optional<uint16_t> port;
};

constexpr std::array<SpecialScheme, 6> special_schemes{{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

bool is_special_scheme(std::string_view scheme) noexcept {
  for (const auto& s : special_schemes)
    if (s.name == scheme) return true;
  return false;
}

bool is_ascii_alpha(char32_t c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) noexcept { return c >= '0' && c <= '9'; }
bool is_ascii_hex_digit(char32_t c) noexcept {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alphanumeric(char32_t c) noexcept { return is_ascii_alpha(c) || is_ascii_digit(c); }
char32_t ascii_lower(char32_t c) noexcept { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

unsigned hex_value(char32_t c) noexcept {
  if (is_ascii_digit(c)) return c - '0';
  return ascii_lower(c) - 'a' + 10;
}

// Decodes UTF-8 the way a browser decodes text it was given: each maximal invalid
// subsequence becomes one U+FFFD, so no byte string is refused or mis-split.
std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  char32_t code_point = 0;
  int needed = 0, seen = 0;
  unsigned char lower = 0x80, upper = 0xBF;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      if (b <= 0x7F) {
        out.push_back(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        code_point = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        code_point = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        code_point = b & 0x07;
      } else {
        out.push_back(replacement_character);
      }
      continue;
    }
    if (b < lower || b > upper) {
      // The sequence broke off: this byte starts afresh.
      code_point = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      out.push_back(replacement_character);
      --i;
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    code_point = (code_point << 6) | (b & 0x3F);
    if (++seen == needed) {
      out.push_back(code_point);
      code_point = 0;
      needed = seen = 0;
    }
  }
  if (needed != 0) out.push_back(replacement_character);
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool in_encode_set(char32_t c, EncodeSet set) noexcept {
  if (c < 0x20 || c > 0x7E) return true;
  const auto query = [c] { return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; };
  const auto path = [&] { return query() || c == '?' || c == '^' || c == '`' || c == '{' || c == '}'; };
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return query();
    case EncodeSet::special_query:
      return query() || c == '\'';
    case EncodeSet::path:
      return path();
    case EncodeSet::userinfo:
      return path() || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
             c == '|';
  }
  return true;
}

void percent_encode(std::string& out, char32_t c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string bytes;
  append_utf8(bytes, c);
  for (unsigned char b : bytes) {
    out.push_back('%');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex_digit(in[i + 1]) && is_ascii_hex_digit(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

bool is_forbidden_host_code_point(char32_t c) noexcept {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(char32_t c) noexcept {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// One part of an IPv4 address in decimal, octal ("0…") or hex ("0x…"). Values past
// 2^32 only need to be known as too large, so they saturate instead of overflowing.
std::optional<uint64_t> parse_ipv4_number(std::string_view part) noexcept {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  constexpr uint64_t saturated = uint64_t{1} << 40;
  for (char ch : part) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned digit;
    if (radix == 16 && is_ascii_hex_digit(c))
      digit = hex_value(c);
    else if (radix == 10 && is_ascii_digit(c))
      digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      digit = c - '0';
    else
      return std::nullopt;
    value = value * radix + digit;
    if (value > saturated) value = saturated;
  }
  return value;
}

// A host whose last label is numeric is meant as an IPv4 address and must parse as one.
bool ends_in_number(std::string_view host) {
  auto parts = split_on_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(static_cast<unsigned char>(c));
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<uint32_t> parse_ipv4(std::string_view host) {
  auto parts = split_on_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(address);
}

std::string serialize_ipv4(uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

using Ipv6 = std::array<uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::u32string_view input) {
  Ipv6 address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  const auto at = [&](size_t i) { return i < input.size() ? input[i] : end_of_input; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != end_of_input) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && is_ascii_hex_digit(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != end_of_input) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          const unsigned number = at(p) - '0';
          if (!ipv4_piece)
            ipv4_piece = number;
          else if (*ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == end_of_input) return std::nullopt;
    } else if (at(p) != end_of_input) {
      return std::nullopt;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<size_t> compress;
  size_t best = 1;
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  bool ignore_zero = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string hex;
    uint16_t v = address[i];
    do {
      hex.insert(hex.begin(), digits[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += hex;
    if (i != 7) out.push_back(':');
  }
  return out;
}

struct IdnaCloser {
  void operator()(UIDNA* idna) const noexcept { uidna_close(idna); }
};

// UTS #46 with the URL Standard's settings: non-transitional, bidi and joiner checks on,
// STD3 rules off (so "_" and the like pass here and forbidden characters are refused
// below). ICU's instance is immutable, so one serves every thread.
const UIDNA* uts46() noexcept {
  static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    return std::unique_ptr<UIDNA, IdnaCloser>(U_SUCCESS(status) ? opened : nullptr);
  }();
  return idna.get();
}

// ICU's time grows with the square of the number of labels it rewrites: 200,000 of them
// take seconds. DNS names end at 253 bytes, so a domain this long that still needs
// mapping is refused rather than letting one address stall the shell.
constexpr size_t max_mapped_domain = 1 << 16;

std::optional<std::string> uts46_to_ascii(std::u32string_view domain) {
  const UIDNA* idna = uts46();
  if (!idna || domain.size() > max_mapped_domain) return std::nullopt;
  const std::string name = encode_utf8(domain);
  std::string out(name.size() * 2 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()), out.data(),
                                                  static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0 && length > 0) {
      out.assign(static_cast<size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || length < 0) return std::nullopt;
    // Hyphen placement and DNS length limits are left to DNS, as browsers do.
    constexpr uint32_t tolerated = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                   UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                   UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if ((info.errors & ~tolerated) != 0) return std::nullopt;
    out.resize(static_cast<size_t>(length));
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> domain_to_ascii(std::u32string_view domain) {
  // Plain ASCII without punycode labels only needs lower-casing; everything else goes
  // through the full mapping.
  bool plain = true;
  for (size_t i = 0; i < domain.size() && plain; ++i) {
    if (domain[i] >= 0x80) plain = false;
    const bool label_start = i == 0 || domain[i - 1] == '.';
    if (label_start && i + 4 <= domain.size() && ascii_lower(domain[i]) == 'x' && ascii_lower(domain[i + 1]) == 'n' &&
        domain[i + 2] == '-' && domain[i + 3] == '-')
      plain = false;
  }
  std::string result;
  if (plain) {
    for (char32_t c : domain) result.push_back(static_cast<char>(ascii_lower(c)));
  } else {
    auto mapped = uts46_to_ascii(domain);
    if (!mapped) return std::nullopt;
    result = std::move(*mapped);
  }
  if (result.empty()) return std::nullopt;
  for (unsigned char c : result)
    if (c >= 0x80 || is_forbidden_domain_code_point(c)) return std::nullopt;
  return result;
}

std::optional<std::string> parse_opaque_host(std::u32string_view input) {
  std::string out;
  for (char32_t c : input) {
    if (is_forbidden_host_code_point(c)) return std::nullopt;
    percent_encode(out, c, EncodeSet::c0_control);
  }
  return out;
}

std::optional<std::string> parse_host(std::u32string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return "[" + serialize_ipv6(*address) + "]";
  }
  if (is_opaque) return parse_opaque_host(input);
  const std::u32string domain = decode_utf8(percent_decode(encode_utf8(input)));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  if (ends_in_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    return serialize_ipv4(*address);
  }
  return ascii;
}

bool is_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool is_single_dot_segment(std::string_view s) noexcept { return s == "." || equals_ignoring_ascii_case(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) noexcept {
  return s == ".." || equals_ignoring_ascii_case(s, ".%2e") || equals_ignoring_ascii_case(s, "%2e.") ||
         equals_ignoring_ascii_case(s, "%2e%2e");
}

enum class State {
  scheme_start,
  scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

class Parser {
 public:
  explicit Parser(std::u32string input) : m_input(std::move(input)) {}

  std::optional<Url> run() {
    const auto size = static_cast<std::ptrdiff_t>(m_input.size());
    for (;;) {
      const char32_t c = m_pointer >= 0 && m_pointer < size ? m_input[m_pointer] : end_of_input;
      if (!step(c)) return std::nullopt;
      if (m_pointer >= size) break;
      ++m_pointer;
    }
    return finish();
  }

 private:
  bool remaining_starts_with(char32_t c) const noexcept {
    const auto next = static_cast<size_t>(m_pointer + 1);
    return m_pointer + 1 >= 0 && next < m_input.size() && m_input[next] == c;
  }

  // A slash, or for the web schemes a backslash, which browsers have always read as one.
  bool is_slash(char32_t c) const noexcept { return c == '/' || (m_special && c == '\\'); }

  // One run of the state machine on `c`; false when the input is not a URL.
  bool step(char32_t c) {
    switch (m_state) {
      case State::scheme_start:
        // Without a base URL, text that does not start with a scheme is not a URL.
        if (!is_ascii_alpha(c)) return false;
        m_url.scheme.push_back(static_cast<char>(ascii_lower(c)));
        m_state = State::scheme;
        return true;

      case State::scheme:
        if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
          m_url.scheme.push_back(static_cast<char>(ascii_lower(c)));
          return true;
        }
        if (c != ':') return false;
        m_special = is_special_scheme(m_url.scheme);
        if (m_url.scheme == "file") {
          m_state = State::file;
        } else if (m_special) {
          m_state = State::special_authority_slashes;
        } else if (remaining_starts_with('/')) {
          m_state = State::path_or_authority;
          ++m_pointer;
        } else {
          m_opaque = true;
          m_state = State::opaque_path;
        }
        return true;

      case State::special_authority_slashes:
        if (c == '/' && remaining_starts_with('/')) {
          ++m_pointer;
        } else {
          --m_pointer;
        }
        m_state = State::special_authority_ignore_slashes;
        return true;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          m_state = State::authority;
          --m_pointer;
        }
        return true;

      case State::path_or_authority:
        if (c == '/') {
          m_state = State::authority;
        } else {
          m_state = State::path;
          --m_pointer;
        }
        return true;

      case State::authority:
        if (c == '@') {
          if (m_at_sign_seen) m_buffer.insert(0, U"%40");
          m_at_sign_seen = true;
          for (char32_t cp : m_buffer) {
            if (cp == ':' && !m_password_token_seen) {
              m_password_token_seen = true;
              continue;
            }
            percent_encode(m_password_token_seen ? m_url.password : m_url.username, cp, EncodeSet::userinfo);
          }
          m_buffer.clear();
        } else if (c == end_of_input || is_slash(c) || c == '?' || c == '#') {
          if (m_at_sign_seen && m_buffer.empty()) return false;
          m_pointer -= static_cast<std::ptrdiff_t>(m_buffer.size()) + 1;
          m_buffer.clear();
          m_state = State::host;
        } else {
          m_buffer.push_back(c);
        }
        return true;

      case State::host:
        if (c == ':' && !m_inside_brackets) {
          if (m_buffer.empty()) return false;
          if (!take_host()) return false;
          m_state = State::port;
        } else if (c == end_of_input || is_slash(c) || c == '?' || c == '#') {
          --m_pointer;
          if (m_special && m_buffer.empty()) return false;
          if (!take_host()) return false;
          m_state = State::path_start;
        } else {
          if (c == '[') m_inside_brackets = true;
          if (c == ']') m_inside_brackets = false;
          m_buffer.push_back(c);
        }
        return true;

      case State::port:
        if (is_ascii_digit(c)) {
          m_buffer.push_back(c);
          return true;
        }
        if (c != end_of_input && !is_slash(c) && c != '?' && c != '#') return false;
        if (!m_buffer.empty()) {
          uint32_t port = 0;
          for (char32_t d : m_buffer) {
            port = port * 10 + (d - '0');
            if (port > 65535) return false;
          }
          if (default_port(m_url.scheme) == port)
            m_url.port.reset();
          else
            m_url.port = static_cast<uint16_t>(port);
          m_buffer.clear();
        }
        m_state = State::path_start;
        --m_pointer;
        return true;

      case State::file:
        m_url.host = "";
        if (c == '/' || c == '\\') {
          m_state = State::file_slash;
        } else {
          m_state = State::path;
          --m_pointer;
        }
        return true;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          m_state = State::file_host;
        } else {
          m_state = State::path;
          --m_pointer;
        }
        return true;

      case State::file_host:
        if (c == end_of_input || c == '/' || c == '\\' || c == '?' || c == '#') {
          --m_pointer;
          const std::string text = encode_utf8(m_buffer);
          if (is_windows_drive_letter(text)) {
            // "file://C:/x" names a drive, not a host: the letter becomes the first segment.
            m_path_buffer = text;
            m_buffer.clear();
            m_state = State::path;
          } else if (m_buffer.empty()) {
            m_url.host = "";
            m_state = State::path_start;
          } else {
            auto host = parse_host(m_buffer, false);
            if (!host) return false;
            if (*host == "localhost") host->clear();
            m_url.host = std::move(*host);
            m_buffer.clear();
            m_state = State::path_start;
          }
        } else {
          m_buffer.push_back(c);
        }
        return true;

      case State::path_start:
        if (m_special) {
          m_state = State::path;
          if (c != '/' && c != '\\') --m_pointer;
        } else if (c == '?') {
          m_url.query.emplace();
          m_state = State::query;
        } else if (c == '#') {
          m_url.fragment.emplace();
          m_state = State::fragment;
        } else if (c != end_of_input) {
          m_state = State::path;
          if (c != '/') --m_pointer;
        }
        return true;

      case State::path:
        if (c == end_of_input || is_slash(c) || c == '?' || c == '#') {
          end_segment(is_slash(c));
          if (c == '?') {
            m_url.query.emplace();
            m_state = State::query;
          } else if (c == '#') {
            m_url.fragment.emplace();
            m_state = State::fragment;
          }
        } else {
          percent_encode(m_path_buffer, c, EncodeSet::path);
        }
        return true;

      case State::opaque_path:
        if (c == '?') {
          m_url.query.emplace();
          m_state = State::query;
        } else if (c == '#') {
          m_url.fragment.emplace();
          m_state = State::fragment;
        } else if (c == ' ' && (remaining_starts_with('?') || remaining_starts_with('#'))) {
          // Encoded so the space survives a later removal of the query or fragment.
          m_opaque_path += "%20";
        } else if (c != end_of_input) {
          percent_encode(m_opaque_path, c, EncodeSet::c0_control);
        }
        return true;

      case State::query:
        if (c == '#') {
          m_url.fragment.emplace();
          m_state = State::fragment;
        } else if (c != end_of_input) {
          percent_encode(*m_url.query, c, m_special ? EncodeSet::special_query : EncodeSet::query);
        }
        return true;

      case State::fragment:
        if (c != end_of_input) percent_encode(*m_url.fragment, c, EncodeSet::fragment);
        return true;
    }
    return false;
  }

  bool take_host() {
    auto host = parse_host(m_buffer, !m_special);
    if (!host) return false;
    m_url.host = std::move(*host);
    m_buffer.clear();
    return true;
  }

  void end_segment(bool followed_by_slash) {
    if (is_double_dot_segment(m_path_buffer)) {
      shorten_path();
      if (!followed_by_slash) m_path.emplace_back();
    } else if (is_single_dot_segment(m_path_buffer)) {
      if (!followed_by_slash) m_path.emplace_back();
    } else {
      if (m_url.scheme == "file" && m_path.empty() && is_windows_drive_letter(m_path_buffer)) m_path_buffer[1] = ':';
      m_path.push_back(std::move(m_path_buffer));
    }
    m_path_buffer.clear();
  }

  void shorten_path() {
    // ".." never climbs above a file URL's drive letter.
    if (m_url.scheme == "file" && m_path.size() == 1 && m_path[0].size() == 2 &&
        is_ascii_alpha(static_cast<unsigned char>(m_path[0][0])) && m_path[0][1] == ':')
      return;
    if (!m_path.empty()) m_path.pop_back();
  }

  Url finish() {
    if (m_opaque) {
      m_url.path = std::move(m_opaque_path);
    } else {
      for (const auto& segment : m_path) {
        m_url.path.push_back('/');
        m_url.path += segment;
      }
    }
    return std::move(m_url);
  }

  std::u32string m_input;
  std::ptrdiff_t m_pointer = 0;
  State m_state = State::scheme_start;
  Url m_url;
  bool m_special = false;
  bool m_opaque = false;
  bool m_at_sign_seen = false;
  bool m_inside_brackets = false;
  bool m_password_token_seen = false;
  std::u32string m_buffer;
  std::string m_path_buffer;
  std::vector<std::string> m_path;
  std::string m_opaque_path;
};

}  // namespace

std::optional<uint16_t> default_port(std::string_view scheme) noexcept {
  for (const auto& s : special_schemes)
    if (s.name == scheme) return s.port;
  return std::nullopt;
}

bool Url::is_special() const noexcept { return is_special_scheme(scheme); }

std::string Url::href() const {
  std::string out = scheme;
  out.push_back(':');
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out.push_back(':');
        out += password;
      }
      out.push_back('@');
    }
    out += *host;
    if (port) {
      out.push_back(':');
      out += std::to_string(*port);
    }
  } else if (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
    // Without "/." a path starting with an empty segment would read back as a host.
    out += "/.";
  }
  out += path;
  if (query) {
    out.push_back('?');
    out += *query;
  }
  if (fragment) {
    out.push_back('#');
    out += *fragment;
  }
  return out;
}

std::optional<Url> parse(std::string_view input) {
  const std::u32string decoded = decode_utf8(input);
  // Surrounding control characters and spaces are dropped; tabs and newlines anywhere.
  size_t begin = 0, end = decoded.size();
  while (begin < end && decoded[begin] <= 0x20) ++begin;
  while (end > begin && decoded[end - 1] <= 0x20) --end;
  std::u32string cleaned;
  cleaned.reserve(end - begin);
  for (size_t i = begin; i < end; ++i)
    if (decoded[i] != '\t' && decoded[i] != '\n' && decoded[i] != '\r') cleaned.push_back(decoded[i]);
  return Parser(std::move(cleaned)).run();
}

}  // namespace zentra::url
