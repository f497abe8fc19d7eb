// The shell's URL parser against Node's WHATWG URL implementation.
//
// cases.json holds, for every input of inputs.json, what `new URL(input)` gives in
// Node (or null when it throws); make_cases.mjs beside it regenerates it.

#include "window/url.hh"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using nlohmann::json;
using zentra::url::parse;

const json& reference() {
  static const json data = [] {
    std::ifstream in(ZENTRA_URL_CASES);
    return json::parse(in, nullptr, /*allow_exceptions=*/false);
  }();
  return data;
}

std::vector<std::string> group_names() {
  std::vector<std::string> names;
  if (reference().is_object())
    for (const auto& group : reference()["groups"]) names.push_back(group["group"].get<std::string>());
  return names;
}

std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::optional<std::string> optional_text(const json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<uint16_t> optional_port(const json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<uint16_t>();
}

// Where Node 20's URL parser (ada 2.9) lags the current standard, the shell follows the
// standard, which is also what WebKitGTK, the engine of the page, gives for each of these.
struct NodeLag {
  std::string_view input;
  std::optional<std::string_view> href;  // nullopt: not a URL
};
constexpr NodeLag node_lags[] = {
    // '^' joined the path percent-encode set.
    {"http://a/\"<>`{}^|", "http://a/%22%3C%3E%60%7B%7D%5E|"},
    // A space right before '?' or '#' in an opaque path is encoded, so it survives.
    {"data:text/html,a b ?x", "data:text/html,a b%20?x"},
    // ".." at the end still leaves an empty segment; "sc:" would read back as an opaque path.
    {"sc:/..", "sc:/"},
    // A punycode label that decodes to plain ASCII is not a valid label.
    {"http://xn--abc-/", std::nullopt},
    // Bidi rules: a label may not start with an Arabic-Indic digit, nor mix in a Hebrew letter.
    {"https://\u00fc.\u0661/", std::nullopt},
    {"http://http\u05d0/", std::nullopt},
};

const NodeLag* node_lag(std::string_view input) {
  for (const auto& lag : node_lags)
    if (lag.input == input) return &lag;
  return nullptr;
}

// Shows control characters and non-ASCII text as escapes in failure messages.
std::string shown(const std::string& text) { return json(text).dump(-1, ' ', true, json::error_handler_t::replace); }

TEST(UrlReference, CasesFileIsThere) {
  ASSERT_TRUE(reference().is_object()) << "cannot read " << ZENTRA_URL_CASES;
  size_t count = 0;
  for (const auto& group : reference()["groups"]) count += group["cases"].size();
  EXPECT_GE(count, 150u);
}

class UrlMatchesNode : public testing::TestWithParam<std::string> {};

TEST_P(UrlMatchesNode, EveryCase) {
  for (const auto& group : reference()["groups"]) {
    if (group["group"] != GetParam()) continue;
    for (const auto& c : group["cases"]) {
      const std::string input = c.contains("input_hex") ? from_hex(c["input_hex"]) : c["input"].get<std::string>();
      SCOPED_TRACE("input " + shown(input));
      const auto url = parse(input);
      const json& want = c["expected"];
      if (const NodeLag* lag = node_lag(input)) {
        // Checked in WhereNodeLagsTheStandard; once Node catches up this entry goes.
        const auto node = optional_text(want.is_null() ? json() : want["href"]);
        EXPECT_NE(node, lag->href) << "Node now agrees with the standard: drop this input from node_lags";
        continue;
      }
      if (want.is_null()) {
        EXPECT_FALSE(url) << "parsed as " << url->href() << " but Node refuses it";
        continue;
      }
      ASSERT_TRUE(url) << "refused, but Node gives " << want["href"];
      EXPECT_EQ(url->href(), want["href"].get<std::string>());
      EXPECT_EQ(url->scheme, want["scheme"].get<std::string>());
      EXPECT_EQ(url->username, want["username"].get<std::string>());
      EXPECT_EQ(url->password, want["password"].get<std::string>());
      EXPECT_EQ(url->host, optional_text(want["host"]));
      EXPECT_EQ(url->port, optional_port(want["port"]));
      EXPECT_EQ(url->path, want["path"].get<std::string>());
      EXPECT_EQ(url->query, optional_text(want["query"]));
      EXPECT_EQ(url->fragment, optional_text(want["fragment"]));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Node, UrlMatchesNode, testing::ValuesIn(group_names()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

TEST(UrlStandard, WhereNodeLagsTheStandard) {
  for (const auto& lag : node_lags) {
    SCOPED_TRACE("input " + shown(std::string(lag.input)));
    const auto url = parse(lag.input);
    if (!lag.href) {
      EXPECT_FALSE(url) << "parsed as " << url->href();
      continue;
    }
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), *lag.href);
    EXPECT_EQ(parse(url->href())->href(), *lag.href);
  }
}

// The parts the shell's checks read, on the two addresses it exists to handle.
TEST(UrlParts, WebAndLinkAddresses) {
  const auto web = parse("HTTPS://User:Pw@Example.COM:443");
  ASSERT_TRUE(web);
  EXPECT_TRUE(web->is_special());
  EXPECT_FALSE(web->has_opaque_path());
  EXPECT_EQ(web->host, "example.com");
  EXPECT_EQ(web->port, std::nullopt);
  EXPECT_EQ(web->href(), "https://User:Pw@example.com/");

  const auto link = parse("zentrapass://link?state=x&code=y#k=v");
  ASSERT_TRUE(link);
  EXPECT_FALSE(link->is_special());
  EXPECT_FALSE(link->has_opaque_path());
  EXPECT_EQ(link->host, "link");
  EXPECT_EQ(link->path, "");

  const auto mail = parse("mailto:a@b.c");
  ASSERT_TRUE(mail);
  EXPECT_TRUE(mail->has_opaque_path());
  EXPECT_EQ(mail->host, std::nullopt);
  EXPECT_EQ(mail->path, "a@b.c");

  EXPECT_EQ(zentra::url::default_port("wss"), 443);
  EXPECT_EQ(zentra::url::default_port("file"), std::nullopt);
  EXPECT_EQ(zentra::url::default_port("zentrapass"), std::nullopt);
}

// Mapping a huge non-ASCII host costs time that grows with the square of its labels, so
// such a host is refused; a huge ASCII host costs little and still parses.
TEST(UrlLimits, HugeMappedHostIsRefused) {
  std::string idn = "http://", ascii = "http://";
  for (int i = 0; i < 40000; ++i) {
    idn += "\xc3\xbc.";
    ascii += "a.";
  }
  EXPECT_FALSE(parse(idn));
  const auto url = parse(ascii + "b/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host->size(), 80001u);
  EXPECT_TRUE(parse("http://" + std::string(100, 'a') + "\xc3\xbc/"));
}

// Random text built from the pieces URLs are made of, plus raw bytes. Whatever parses
// must serialise to printable ASCII that parses back to the very same URL: the shell
// hands the serialisation on, and whoever reads it next must see what was checked.
TEST(UrlProperty, RandomInputNeverCrashesAndHrefRoundTrips) {
  static const std::vector<std::string> pieces = {
      "http", "https", "ws", "file", "sc", "mailto", "zentrapass", ":", "//", "/", "\\", "@", ":", "[", "]", "::",
      ".", "..", "%2e", "%2E", "%", "%25", "%41", "%zz", "?", "#", "xn--", "\xc3\xbc", "\xef\xbc\x90", "\xe3\x80\x82",
      " ", "\t", "\n", "\x01", std::string(1, '\0'), "\x7f", "0x", "0", "1", "255", "256", "4294967296", "a", "B",
      "C:", "C|", "localhost", "ffff", "1.2.3.4", "\xff", "\xe2\x82", "\xe2\x80\x8d", "\xc2\xad", "\xd9\xa1", "'",
      "\"", "<", "^", "{", "|", "~", "+", "-", "=", "&", ";"};
  std::mt19937 random(20240611);
  size_t parsed = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string input;
    if (round % 4 == 0) {
      const size_t length = random() % 40;
      for (size_t i = 0; i < length; ++i) input.push_back(static_cast<char>(random() % 256));
    } else {
      if (round % 4 != 3) input = pieces[random() % 7] + ":";
      const size_t count = random() % 16;
      for (size_t i = 0; i < count; ++i) input += pieces[random() % pieces.size()];
    }
    SCOPED_TRACE("input " + shown(input));
    const auto url = parse(input);
    if (!url) continue;
    ++parsed;
    const std::string href = url->href();
    for (unsigned char ch : href) ASSERT_TRUE(ch >= 0x20 && ch < 0x7F) << "href " << shown(href);
    const auto again = parse(href);
    ASSERT_TRUE(again) << "href " << shown(href) << " does not parse";
    EXPECT_EQ(again->href(), href);
    EXPECT_EQ(again->scheme, url->scheme);
    EXPECT_EQ(again->host, url->host);
    EXPECT_EQ(again->port, url->port);
    EXPECT_EQ(again->path, url->path);
    EXPECT_EQ(again->query, url->query);
    EXPECT_EQ(again->fragment, url->fragment);
  }
  // The generator must reach the parser's deeper states, not just fail at the scheme.
  EXPECT_GT(parsed, 2000u);
}

}  // namespace
