#include "window/save_file.hh"

#include <gtest/gtest.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

namespace zentra::window {
namespace {

TEST(SaveFile, OffersOnlyAPlainFileName) {
  struct Case {
    const char* suggested;
    const char* offered;
  } cases[] = {
      {"Zentra Pass export 2026-12-16.zpx", "Zentra Pass export 2026-12-16.zpx"},
      {"passwords.csv", "passwords.csv"},
      {"", "fallback"},
      {".", "fallback"},
      {"..", "fallback"},
      {"../../.bashrc", "fallback"},
      {"/etc/passwd", "fallback"},
      {"a\\b.csv", "fallback"},
      {"line\nbreak.csv", "fallback"},
      {"bad\xff.csv", "fallback"},
  };
  for (auto& c : cases) EXPECT_EQ(offered_file_name(c.suggested, "fallback"), c.offered) << c.suggested;
  EXPECT_EQ(offered_file_name(std::string(256, 'a'), "fallback"), "fallback");
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SaveFile, WritesWholeFilesReadableByTheOwnerOnly) {
  char* dir = g_dir_make_tmp("zentra-save-XXXXXX", nullptr);
  ASSERT_NE(dir, nullptr);
  std::string path = std::string(dir) + "/export.csv";

  // An existing file, readable by everyone, is replaced by a private one.
  ASSERT_TRUE(g_file_set_contents(path.c_str(), "old", -1, nullptr));
  g_chmod(path.c_str(), 0644);
  std::string bytes("name,password\r\nA,\"p\0w\"\r\n", 25);
  EXPECT_EQ(write_private_file(path, bytes), std::nullopt);
  EXPECT_EQ(read_all(path), bytes);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A folder that isn't there: a failure that names the path, and nothing written.
  std::string missing = std::string(dir) + "/no-such-folder/export.csv";
  auto failed = write_private_file(missing, "x");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->rfind("Couldn't save " + missing + ": ", 0), 0u) << *failed;

  // No temporary file is left beside the target.
  GDir* listing = g_dir_open(dir, 0, nullptr);
  int entries = 0;
  while (g_dir_read_name(listing)) entries++;
  g_dir_close(listing);
  EXPECT_EQ(entries, 1);

  g_remove(path.c_str());
  g_rmdir(dir);
  g_free(dir);
}

}  // namespace
}  // namespace zentra::window
