// The log-in entry: its text as the desktop reads it back (GLib's own desktop
// entry parser, and desktop-file-validate where it is installed), and turning
// it on and off in a configuration folder of the test's own.
#include "main/autostart.hh"

#include <gio/gdesktopappinfo.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <string>

#include "window/glib_glue.hh"

namespace zentra::autostart {
namespace {

std::string temp_root;

std::string read(const std::string& path) {
  g_autofree char* text = nullptr;
  if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr)) return {};
  return text;
}

void write(const std::string& path, const std::string& text) {
  ASSERT_TRUE(g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr));
}

std::string make_program(const std::string& name) {
  auto dir = temp_root + "/programs";
  g_mkdir_with_parents(dir.c_str(), 0755);
  auto path = dir + "/" + name;
  write(path, "#!/bin/sh\n");
  g_chmod(path.c_str(), 0755);
  return path;
}

// Program file names that need the desktop entry's quoting and escaping.
const char* const program_names[] = {
    "zentra-pass",
    "Zentra Pass.AppImage",
    "it's \"quoted\"",
    "100% $HOME `date` back\\slash",
    "semi;colon&amp|pipe",
};

TEST(AutostartEntry, StartsTheExactProgramInTheBackground) {
  for (auto* name : program_names) {
    SCOPED_TRACE(name);
    auto program = make_program(name);
    auto text = entry_text(program);
    g_autoptr(GKeyFile) file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(file, text.c_str(), text.size(), G_KEY_FILE_NONE, nullptr)) << text;
    EXPECT_EQ(glib::take_string(g_key_file_get_string(file, "Desktop Entry", "Name", nullptr)), "Zentra Pass");
    EXPECT_EQ(glib::take_string(g_key_file_get_string(file, "Desktop Entry", "Icon", nullptr)), "zentra.pass.desktop");
    EXPECT_EQ(glib::take_string(g_key_file_get_string(file, "Desktop Entry", "Type", nullptr)), "Application");

    // What a desktop would run: the program and the flag, nothing else.
    g_autofree char* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    ASSERT_TRUE(exec);
    std::string unescaped;  // "%%" is a literal "%" once field codes are expanded
    for (const char* p = exec; *p; ++p) {
      if (p[0] == '%' && p[1] == '%') ++p;
      unescaped += *p;
    }
    int argc = 0;
    g_auto(GStrv) argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(unescaped.c_str(), &argc, &argv, nullptr)) << exec;
    ASSERT_EQ(argc, 2) << exec;
    EXPECT_EQ(std::string(argv[0]), program);
    EXPECT_EQ(std::string(argv[1]), background_flag);
    if (std::string(name).find('%') == std::string::npos) {
      // GLib loads an entry only when it finds the program its Exec names (it looks before
      // expanding "%%", so it can't find that one).
      g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new_from_keyfile(file);
      EXPECT_TRUE(info) << "GLib accepts the entry and finds its program";
    }

    g_autofree char* validator = g_find_program_in_path("desktop-file-validate");
    if (validator) {
      auto path = temp_root + "/check.desktop";
      write(path, text);
      const char* argv_check[] = {validator, path.c_str(), nullptr};
      g_autofree char* out = nullptr;
      int status = 0;
      ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<char**>(argv_check), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr,
                               nullptr, &out, nullptr, &status, nullptr));
      EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << out;
      EXPECT_EQ(std::string(out ? out : ""), "") << "desktop-file-validate is silent";
    }
  }
}

class AutostartFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    g_remove(entry_path().c_str());
    data_dir = temp_root + "/data-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    g_mkdir_with_parents(data_dir.c_str(), 0700);
  }
  std::string data_dir;
};

TEST_F(AutostartFolder, TurnsOnAndOffInTheConfigFolder) {
  EXPECT_EQ(entry_path(), temp_root + "/config/autostart/zentra-pass.desktop");
  EXPECT_FALSE(enabled());
  EXPECT_EQ(set_enabled(true), std::nullopt);
  EXPECT_TRUE(enabled());
  EXPECT_EQ(read(entry_path()), entry_text(own_executable()));
  EXPECT_EQ(set_enabled(false), std::nullopt);
  EXPECT_FALSE(g_file_test(entry_path().c_str(), G_FILE_TEST_EXISTS));
  EXPECT_EQ(set_enabled(false), std::nullopt) << "already off is not a failure";
}

TEST_F(AutostartFolder, OnAtTheFirstRunThenThePersonsChoiceStays) {
  apply_default(data_dir);
  EXPECT_TRUE(enabled()) << "on by default";
  ASSERT_EQ(set_enabled(false), std::nullopt);
  apply_default(data_dir);
  EXPECT_FALSE(enabled()) << "turned off stays off at the next start";
}

TEST_F(AutostartFolder, AnEntrySwitchedOffByTheDesktopCountsAsOffAndIsLeftAlone) {
  apply_default(data_dir);
  for (auto* off : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n"}) {
    SCOPED_TRACE(off);
    auto text = "[Desktop Entry]\nType=Application\nName=Zentra Pass\nExec=/old/zentra-pass --background\n" +
                std::string(off);
    write(entry_path(), text);
    EXPECT_FALSE(enabled());
    apply_default(data_dir);
    EXPECT_EQ(read(entry_path()), text);
  }
}

TEST_F(AutostartFolder, AnEntryThatIsOnIsRefreshedToTheProgramThatRunsNow) {
  apply_default(data_dir);
  write(entry_path(), entry_text("/moved/away/Zentra Pass.AppImage"));
  apply_default(data_dir);
  EXPECT_EQ(read(entry_path()), entry_text(own_executable()));
}

TEST(AutostartProgram, TrustsAppImageOnlyFromInsideAnAppImageMount) {
  // This test program does not run from a ".mount_" folder, so an APPIMAGE
  // set by some other AppImage (a terminal, a launcher) is not ours.
  auto other = make_program("Other.AppImage");
  g_setenv("APPIMAGE", other.c_str(), TRUE);
  auto self = glib::take_string(g_file_read_link("/proc/self/exe", nullptr));
  EXPECT_EQ(own_executable(), self);
  g_unsetenv("APPIMAGE");
  EXPECT_EQ(own_executable(), self);
}

}  // namespace
}  // namespace zentra::autostart

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // GLib reads the XDG folders once: point them at a folder of this run first.
  zentra::autostart::temp_root = zentra::glib::take_string(g_dir_make_tmp("zentra-autostart-XXXXXX", nullptr));
  g_setenv("XDG_CONFIG_HOME", (zentra::autostart::temp_root + "/config").c_str(), TRUE);
  g_setenv("XDG_DATA_HOME", (zentra::autostart::temp_root + "/data").c_str(), TRUE);
  int status = RUN_ALL_TESTS();
  g_autofree char* quoted = g_shell_quote(zentra::autostart::temp_root.c_str());
  std::string remove = "rm -rf " + std::string(quoted);
  g_spawn_command_line_sync(remove.c_str(), nullptr, nullptr, nullptr, nullptr);
  return status;
}
