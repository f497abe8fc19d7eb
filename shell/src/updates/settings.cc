#include "updates/settings.hh"

#include <cstdio>
#include <cstdlib>

#include <glib.h>

#include "updates/build_config.hh"
#include "updates/restart.hh"

namespace zentra::updates {

PackageKind parse_package_kind(std::string_view text) noexcept {
  if (text == "AppImage") return PackageKind::appimage;
  if (text == "deb") return PackageKind::deb;
  if (text == "rpm") return PackageKind::rpm;
  return PackageKind::none;
}

std::optional<std::string> package_kind_name(PackageKind kind) {
  switch (kind) {
    case PackageKind::appimage: return "appimage";
    case PackageKind::deb: return "deb";
    case PackageKind::rpm: return "rpm";
    case PackageKind::none: break;
  }
  return std::nullopt;
}

bool Settings::updates_enabled() const {
  if (package_kind == PackageKind::deb || package_kind == PackageKind::rpm) return true;
  return appimage.has_value();
}

std::optional<std::filesystem::path> Settings::restart_target() const {
  if (package_kind == PackageKind::appimage || package_kind == PackageKind::none) return appimage;
  return std::nullopt;
}

std::optional<std::filesystem::path> accepted_appimage(const char* appimage_env, const std::filesystem::path& executable,
                                                       const std::filesystem::path& temp_dir) {
  if (!appimage_env) return std::nullopt;
  // The first step below the temporary directory must be the runtime's ".mount_…" folder.
  auto rel = executable.lexically_normal().lexically_relative(temp_dir.lexically_normal());
  if (!executable.is_absolute() || rel.empty() || *rel.begin() == ".." ||
      rel.begin()->string().rfind(".mount_", 0) != 0 || std::distance(rel.begin(), rel.end()) < 2) {
    std::fprintf(stderr, "[updates] ignoring APPIMAGE and APPDIR: %s does not run from an AppImage mount\n",
                 executable.c_str());
    return std::nullopt;
  }
  return std::filesystem::path(appimage_env);
}

Settings Settings::from_build() {
  Settings s;
  s.version = ZENTRA_UPDATES_VERSION;
  s.build_number = ZENTRA_UPDATES_BUILD_NUMBER;
  s.package_kind = parse_package_kind(ZENTRA_UPDATES_PACKAGE_KIND);
  s.update_origin = ZENTRA_UPDATES_ORIGIN;
  s.pubkey = ZENTRA_UPDATES_PUBKEY;
  s.appimage = accepted_appimage(std::getenv("APPIMAGE"), current_executable(), g_get_tmp_dir());
#if ZENTRA_TESTING_UPDATE_KEY_OVERRIDE
  // Test builds only (see ZENTRA_TESTING_UPDATE_KEY_OVERRIDE): the end-to-end tests give
  // the program a key and a server certificate made for their run.
  if (const char* key = std::getenv("ZENTRA_TESTING_UPDATE_PUBKEY"); key && *key) {
    s.pubkey = key;
    std::fprintf(stderr, "[updates] test build: release key taken from ZENTRA_TESTING_UPDATE_PUBKEY\n");
  }
  if (const char* ca = std::getenv("ZENTRA_TESTING_UPDATE_CA_FILE"); ca && *ca) {
    s.http.tls_ca_file = ca;
    std::fprintf(stderr, "[updates] test build: also trusting the authority in ZENTRA_TESTING_UPDATE_CA_FILE\n");
  }
#endif
  return s;
}

}  // namespace zentra::updates
