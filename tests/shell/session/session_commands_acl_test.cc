// The session commands are granted like the others: to the main window's page only.
#include "window/acl.hh"

#include <gtest/gtest.h>

namespace zentra::acl {
namespace {

TEST(SessionCommandsAcl, GrantedToTheMainWindowOnly) {
  for (auto* command : {"clipboard_copy", "clipboard_clear", "autostart_get", "autostart_set"}) {
    EXPECT_TRUE(is_known(command)) << command;
    EXPECT_FALSE(check("main", command)) << command;
    EXPECT_EQ(check("link-1", command), "Command " + std::string(command) + " not allowed by ACL") << command;
  }
  EXPECT_FALSE(is_known("Clipboard_copy"));
}

}  // namespace
}  // namespace zentra::acl
