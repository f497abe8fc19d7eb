#include "window/acl.hh"

#include <gtest/gtest.h>

namespace zentra::acl {
namespace {

TEST(Acl, GrantsTheSixCommandsAndTheBridgeToTheMainWindowOnly) {
  const char* granted[] = {"check_for_updates", "hello_available", "hello_forget", "hello_sign", "link_start",
                           "open_external", "restart_page", "save_file", "core:event|listen", "core:app|version"};
  for (auto* command : granted) {
    EXPECT_FALSE(check("main", command)) << command;
    EXPECT_EQ(check("link-1", command), "Command " + std::string(command) + " not allowed by ACL") << command;
    EXPECT_TRUE(check("Main", command)) << "labels match exactly: " << command;
  }
}

TEST(Acl, RefusesTheServicesOwnCommandsEvenToTheMainWindow) {
  for (auto* command : {"dialog|message", "dialog|ask", "opener|open_url", "updater|check"}) {
    EXPECT_TRUE(is_known(command)) << command;
    EXPECT_EQ(check("main", command), "Command " + std::string(command) + " not allowed by ACL");
  }
  EXPECT_FALSE(is_known("Link_start"));
  EXPECT_FALSE(is_known("link_start "));
}

}  // namespace
}  // namespace zentra::acl
