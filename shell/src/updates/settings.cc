#include "updates/settings.hh"

#include "updates/build_config.hh"

#if ZENTRA_TESTING_UPDATE_KEY_OVERRIDE
#include <cstdio>
#include <cstdlib>
#endif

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

Settings Settings::from_build() {
  Settings s;
  s.version = ZENTRA_UPDATES_VERSION;
  s.build_number = ZENTRA_UPDATES_BUILD_NUMBER;
  s.package_kind = parse_package_kind(ZENTRA_UPDATES_PACKAGE_KIND);
  s.update_origin = ZENTRA_UPDATES_ORIGIN;
  s.pubkey = ZENTRA_UPDATES_PUBKEY;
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
