#include "updates/semver.hh"

#include <gtest/gtest.h>

namespace zentra::updates {
namespace {

TEST(Semver, ParsesAndWritesBackValidVersions) {
  for (const char* text : {"0.0.0", "1.0.0-build.33", "1.2.3-alpha.1+sha.5114f85", "1.0.0+20130313144700",
                           "1.0.0-x-y-z.--", "18446744073709551615.0.0", "1.0.0+001.0a"}) {
    auto v = Version::parse(text);
    ASSERT_TRUE(v) << text << ": " << v.error();
    EXPECT_EQ(v->str(), text);
  }
  auto v = Version::parse("1.0.0-build.33").value();
  EXPECT_EQ(v.major, 1u);
  EXPECT_EQ(v.pre, (std::vector<std::string>{"build", "33"}));
}

TEST(Semver, RefusesWhatSemverDoesNotAllow) {
  for (const char* text : {"", "1", "1.0", "v1.0.0", "01.0.0", "1.01.0", "1.0.0-01", "1.0.0-", "1.0.0+", "1.0.0-a..b",
                           "1.0.0-a_b", " 1.0.0", "1.0.0 ", "18446744073709551616.0.0", "1.0.0.0", "-1.0.0"}) {
    auto v = Version::parse(text);
    EXPECT_FALSE(v) << '"' << text << "\" parsed as " << (v ? v->str() : "");
  }
}

TEST(Semver, PrecedenceFollowsTheSemverOrder) {
  // The example chain of the SemVer 2.0.0 text, section 11.
  const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                         "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "2.0.0"};
  for (size_t i = 0; i + 1 < std::size(chain); ++i) {
    auto a = Version::parse(chain[i]).value(), b = Version::parse(chain[i + 1]).value();
    EXPECT_EQ(compare_precedence(a, b), std::strong_ordering::less) << chain[i] << " < " << chain[i + 1];
    EXPECT_EQ(compare_precedence(b, a), std::strong_ordering::greater);
  }
  auto x = Version::parse("1.0.0-build.33+a").value(), y = Version::parse("1.0.0-build.33+b").value();
  EXPECT_EQ(compare_precedence(x, y), std::strong_ordering::equal);
  EXPECT_FALSE(x == y) << "build metadata is part of equality";
}

TEST(Semver, StripsAnyNumberOfLeadingV) {
  EXPECT_EQ(strip_leading_v("vv1.0.0"), "1.0.0");
  EXPECT_EQ(strip_leading_v("1.0.0"), "1.0.0");
  EXPECT_EQ(strip_leading_v("V1.0.0"), "V1.0.0");
}

}  // namespace
}  // namespace zentra::updates
