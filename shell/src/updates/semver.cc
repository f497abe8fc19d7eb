#include "updates/semver.hh"

#include <algorithm>
#include <charconv>

namespace zentra::updates {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

Result<uint64_t> parse_number(std::string_view s, std::string_view what) {
  if (!all_digits(s)) return Error{"invalid " + std::string(what) + " version number \"" + std::string(s) + "\""};
  if (s.size() > 1 && s[0] == '0')
    return Error{"invalid leading zero in " + std::string(what) + " version number"};
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size())
    return Error{"value of " + std::string(what) + " version number exceeds u64"};
  return n;
}

Result<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  const char* what = pre_release ? "pre-release" : "build metadata";
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return Error{std::string("empty identifier segment in ") + what};
    if (!std::all_of(id.begin(), id.end(), is_ident_char))
      return Error{std::string("unexpected character in ") + what + " identifier \"" + std::string(id) + "\""};
    if (pre_release && all_digits(id) && id.size() > 1 && id[0] == '0')
      return Error{"invalid leading zero in pre-release identifier"};
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
  if (text.empty()) return Error{"empty string, expected a semver version"};
  Version v;
  std::string_view core = text;
  size_t plus = core.find('+');
  if (plus != std::string_view::npos) {
    auto build = parse_identifiers(core.substr(plus + 1), false);
    if (!build) return Error{build.error()};
    v.build = std::move(build.value());
    core = core.substr(0, plus);
  }
  size_t dash = core.find('-');
  if (dash != std::string_view::npos) {
    auto pre = parse_identifiers(core.substr(dash + 1), true);
    if (!pre) return Error{pre.error()};
    v.pre = std::move(pre.value());
    core = core.substr(0, dash);
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* names[] = {"major", "minor", "patch"};
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? core.find('.', start) : std::string_view::npos;
    if (i < 2 && dot == std::string_view::npos)
      return Error{"unexpected end of input while parsing " + std::string(names[i + 1]) + " version number"};
    auto n = parse_number(core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start), names[i]);
    if (!n) return Error{n.error()};
    *parts[i] = n.value();
    start = dot + 1;
  }
  return v;
}

std::string Version::str() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
  for (size_t i = 0; i < build.size(); ++i) s += (i == 0 ? "+" : ".") + build[i];
  return s;
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without pre-release identifiers ranks above any pre-release of it.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // No leading zeros, so the longer number is the larger one.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x.compare(y) <=> 0; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y) <=> 0; c != 0) {
      return c;
    }
  }
  return a.pre.size() <=> b.pre.size();
}

std::string_view strip_leading_v(std::string_view text) noexcept {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

}  // namespace zentra::updates
