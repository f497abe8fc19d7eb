#include "updates/install.hh"

#include <fstream>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "support.hh"

namespace zentra::updates {
namespace {

namespace fs = std::filesystem;
using namespace testing;

const std::string old_program = "old AppImage\n";

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

size_t leftovers(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().rfind("zentra-update-", 0) == 0;
  return n;
}

class AppImageInstall : public ::testing::Test {
protected:
  ScratchDir app_dir, temp_dir;
  fs::path appimage = app_dir / "Zentra_Pass.AppImage";

  void SetUp() override {
    write_text(appimage, old_program);
    fs::permissions(appimage, static_cast<fs::perms>(0750));
  }
  Status install(const std::vector<uint8_t>& bytes) {
    return install_appimage(bytes, appimage, {temp_dir.path(), app_dir.path()});
  }
  void expect_untouched() {
    EXPECT_EQ(read_text(appimage), old_program);
    EXPECT_EQ(mode_of(appimage), 0750u);
    EXPECT_EQ(leftovers(temp_dir.path()) + leftovers(app_dir.path()), 0u) << "temporary directories are removed";
  }
};

TEST_F(AppImageInstall, PlainAppImageKeepsTheOldPermissionBits) {
  auto package = read_bytes(fixture("update.AppImage"));
  auto r = install(package);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_bytes(appimage), package);
  EXPECT_EQ(mode_of(appimage), 0750u);
  EXPECT_EQ(leftovers(temp_dir.path()), 0u);
}

TEST_F(AppImageInstall, ArchiveGivesItsFirstAppImageEntry) {
  auto r = install(read_bytes(fixture("update.tar.gz")));
  ASSERT_TRUE(r) << r.error();
  std::string installed = read_text(appimage);
  EXPECT_EQ(installed.find("ZENTRA-TEST-APPIMAGE from archive\n"), 16u);
  EXPECT_EQ(installed.size(), 16u + 34u + 65536u);
  EXPECT_EQ(mode_of(appimage), 0755u) << "the entry's own permission bits";
  EXPECT_EQ(std::distance(fs::directory_iterator(app_dir.path()), fs::directory_iterator()), 1)
      << "nothing else of the archive is unpacked";
}

TEST_F(AppImageInstall, FailuresPutTheOldFileBack) {
  // An archive cut off in the middle of a large AppImage entry fails after its writing began.
  ScratchDir stage;
  auto sh = [&](const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; };
  std::string d = stage.path().string();
  sh("head -c 4194304 /dev/urandom > '" + d + "/big.AppImage' && tar -czf '" + d + "/big.tar.gz' -C '" + d + "' big.AppImage");
  auto archive = read_bytes(stage / "big.tar.gz");
  auto truncated = std::vector<uint8_t>(archive.begin(), archive.begin() + archive.size() * 3 / 4);
  auto r = install(truncated);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("cannot unpack the update archive: ", 0), 0u) << r.error();
  expect_untouched();

  // A valid archive with no .AppImage entry.
  write_text(stage / "notes.txt", "x");
  ASSERT_EQ(std::system(("tar -czf '" + (stage / "x.tar.gz").string() + "' -C '" + stage.path().string() + "' notes.txt").c_str()), 0);
  r = install(read_bytes(stage / "x.tar.gz"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "binary for the current target not found in the archive");
  expect_untouched();
}

TEST_F(AppImageInstall, FailedWriteOfANewAppImagePutsTheOldFileBack) {
  // A file-size limit makes the write fail the way a full disk does.
  auto package = read_bytes(fixture("update.AppImage"));
  struct rlimit old_limit {};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old_limit;
  limit.rlim_cur = 1024;
  setrlimit(RLIMIT_FSIZE, &limit);
  auto r = install(package);
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(": File too large"), std::string::npos) << r.error();
  expect_untouched();
}

TEST_F(AppImageInstall, WhatIsNotAnAppImageNeverTouchesTheOldFile) {
  auto bytes = [](std::string s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  struct Case {
    const char* name;
    std::vector<uint8_t> package;
  } cases[] = {
      {"a shell script", bytes("#!/bin/sh\nrm -rf ~\n")},
      {"an ELF file without the AppImage marker", read_bytes(fixture("not-an.AppImage"))},
      {"an AppImage marker of an unknown type", bytes(std::string("\x7f" "ELF\x02\x01\x01\x00" "AI\x07", 11) + "xxxxx")},
      {"too short to say", bytes("\x7f" "ELF")},
      {"an archive whose .AppImage entry is an ELF file without the marker", read_bytes(fixture("not-an-appimage.tar.gz"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = install(c.package);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the update is not an AppImage");
    expect_untouched();
  }
}

TEST(AppImageTempDir, UsesTheAppImagesOwnFolderWhenOthersAreOnAnotherDevice) {
  struct stat shm {}, tmp {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(fs::temp_directory_path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
    GTEST_SKIP() << "needs /dev/shm on another file system than the temporary directory";
  ScratchDir app_dir("/dev/shm"), other;
  fs::path appimage = app_dir / "Zentra_Pass.AppImage";
  write_text(appimage, old_program);
  auto package = read_bytes(fixture("update.AppImage"));

  // A candidate that cannot be made (a missing cache folder) is passed over too.
  auto r = install_appimage(package, appimage, {other.path(), other / "missing-cache", app_dir.path()});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_bytes(appimage), package);
  EXPECT_EQ(leftovers(other.path()) + leftovers(app_dir.path()), 0u);

  write_text(appimage, old_program);
  r = install_appimage(package, appimage, {other.path()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "temp directory is not on the same mount point as the AppImage");
  EXPECT_EQ(read_text(appimage), old_program);
  EXPECT_EQ(leftovers(other.path()), 0u);
}

TEST(PackageFormats, AppImageMarker) {
  EXPECT_TRUE(is_appimage(read_bytes(fixture("update.AppImage"))));
  auto type1 = read_bytes(fixture("update.AppImage"));
  type1[10] = 1;
  EXPECT_TRUE(is_appimage(type1)) << "type 1 AppImages carry the marker too";
  EXPECT_FALSE(is_appimage(read_bytes(fixture("not-an.AppImage"))));
}

TEST(PackageFormats, DebAndRpmMagic) {
  auto bytes = [](std::string s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  std::string deb = "!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n";
  EXPECT_TRUE(is_deb_package(bytes(deb)));
  EXPECT_FALSE(is_deb_package(bytes("!<arch>\ncontrol.tar.gz  ")));
  EXPECT_FALSE(is_deb_package(bytes("!<arch>\ndebian")));
  std::string rpm = "\xED\xAB\xEE\xDB" + std::string(93, '\0');
  EXPECT_TRUE(is_rpm_package(bytes(rpm)));
  EXPECT_FALSE(is_rpm_package(bytes(rpm.substr(0, 96))));
  EXPECT_FALSE(is_rpm_package(bytes("\xED\xAB\xEE\xDC" + std::string(93, '\0'))));

  for (auto kind : {PackageKind::deb, PackageKind::rpm}) {
    InstallOptions options;
    options.kind = kind;
    auto r = install(bytes(kind == PackageKind::deb ? rpm : deb), options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid updater binary format");
  }
}

// pkexec, zenity, kdialog and sudo replaced by recording programs on PATH.
class PrivilegedInstall : public ::testing::Test {
protected:
  ScratchDir bin, temp;
  std::optional<ScopedEnv> path;
  const std::string deb = "!<arch>\ndebian-binary   payload";

  void SetUp() override { path.emplace("PATH", bin.path().c_str()); }

  // A program that records its arguments (one line, joined by '|'), its standard input
  // and the package file it was given, then prints `output` and exits with `status`.
  void tool(const std::string& name, int status, const std::string& output = "") {
    std::string d = bin.path().string();
    write_text(bin / name,
               "#!/bin/sh\n"
               "line=" + name + "; for a in \"$@\"; do line=\"$line|$a\"; done\n"
               "printf '%s\\n' \"$line\" >> '" + d + "/calls'\n"
               "/bin/cat >> '" + d + "/stdin." + name + "'\n"
               "for a in \"$@\"; do case \"$a\" in */package.*) /bin/cat \"$a\" > '" + d + "/seen'; esac; done\n"
               "printf '%s' '" + output + "'\n"
               "exit " + std::to_string(status) + "\n");
    fs::permissions(bin / name, static_cast<fs::perms>(0755));
  }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    if (!fs::exists(bin / "calls")) return out;
    std::ifstream in(bin / "calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string stdin_of(const std::string& name) { return fs::exists(bin / ("stdin." + name)) ? read_text(bin / ("stdin." + name)) : ""; }
  Status run() {
    InstallOptions options;
    options.kind = PackageKind::deb;
    options.temp_candidates = {temp.path()};
    return install(std::vector<uint8_t>(deb.begin(), deb.end()), options);
  }
  std::string package_path() {
    auto c = calls();
    auto line = c.empty() ? "" : c.front();
    return line.substr(line.rfind('|') + 1);
  }
};

TEST_F(PrivilegedInstall, PkexecFirst) {
  tool("pkexec", 0);
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0], "pkexec|dpkg|-i|" + package_path());
  EXPECT_EQ(fs::path(package_path()).filename(), "package.deb");
  EXPECT_EQ(read_text(bin / "seen"), deb) << "the tool was given the package";
  EXPECT_FALSE(fs::exists(package_path())) << "the package and its folder are removed";
  EXPECT_EQ(leftovers(temp.path()), 0u);
}

TEST_F(PrivilegedInstall, PasswordGoesOnlyToSudoStandardInput) {
  tool("pkexec", 1);
  tool("zenity", 0, "  s3cret pass \n");
  tool("kdialog", 0, "never asked");
  tool("sudo", 0);
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  auto c = calls();
  std::string file = package_path();
  ASSERT_EQ(c, (std::vector<std::string>{
                   "pkexec|dpkg|-i|" + file,
                   "zenity|--password|--title=Authentication Required|--text=Enter your password to install the update:",
                   "sudo|-S|dpkg|-i|" + file}));
  EXPECT_EQ(stdin_of("sudo"), "s3cret pass\n");
  for (const auto& line : c) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  EXPECT_EQ(stdin_of("pkexec"), "");
}

TEST_F(PrivilegedInstall, FallsBackThroughKdialogAndPlainSudo) {
  // No pkexec and no zenity at all; kdialog answers; sudo -S refuses; plain sudo works.
  tool("kdialog", 0, "pw\n");
  write_text(bin / "sudo",
             "#!/bin/sh\nline=sudo; for a in \"$@\"; do line=\"$line|$a\"; done\n"
             "printf '%s\\n' \"$line\" >> '" + bin.path().string() + "/calls'\n"
             "/bin/cat >> '" + bin.path().string() + "/stdin.sudo'\n"
             "[ \"$1\" = -S ] && exit 1; exit 0\n");
  fs::permissions(bin / "sudo", static_cast<fs::perms>(0755));
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  auto c = calls();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], "kdialog|--password|Enter your password to install the update:");
  std::string file = c[1].substr(c[1].rfind('|') + 1);
  EXPECT_EQ(c[1], "sudo|-S|dpkg|-i|" + file);
  EXPECT_EQ(c[2], "sudo|dpkg|-i|" + file);
  EXPECT_EQ(stdin_of("sudo"), "pw\n") << "only the -S run reads the password";
}

TEST_F(PrivilegedInstall, EverythingRefusedIsAFailedInstall) {
  tool("pkexec", 126);
  tool("zenity", 1);
  tool("kdialog", 1);
  tool("sudo", 1);
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to install package");
  auto c = calls();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[3], "sudo|dpkg|-i|" + c[0].substr(c[0].rfind('|') + 1)) << "plain sudo after both prompts failed";
  EXPECT_EQ(leftovers(temp.path()), 0u);
}

TEST_F(PrivilegedInstall, SudoMissingGivesTheSystemsText) {
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("sudo"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace zentra::updates
