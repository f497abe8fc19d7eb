#include "updates/settings.hh"

#include "updates/build_config.hh"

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
  return s;
}

}  // namespace zentra::updates
