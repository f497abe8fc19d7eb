#include "main/links.hh"

#include <gtest/gtest.h>

namespace zentra {
namespace {

struct SignInCase {
  const char* address;
  bool allowed;
};

TEST(Links, AllowedSignInAddresses) {
  const SignInCase cases[] = {
      {"https://accounts.example.com/account/link/", true},
      {"https://192.0.2.1:8443/x", true},
      {"http://localhost:8787/account/link/", true},
      {"http://127.0.0.1/account/link/", true},
      {"http://LOCALHOST:1/", true},
      {"http://127.0.0.2/account/link/", false},
      {"http://localhost.example.com/", false},
      {"http://[::1]:8787/", false},
      {"http://example.com/account/link/", false},
      {"ftp://localhost/", false},
      {"file:///account/link/", false},
      {"zentrapass://link?x", false},
  };
  for (auto& c : cases) {
    auto parsed = url::parse(c.address);
    ASSERT_TRUE(parsed) << c.address;
    EXPECT_EQ(allowed_sign_in(*parsed), c.allowed) << c.address;
  }
}

}  // namespace
}  // namespace zentra
