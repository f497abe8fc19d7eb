#pragma once
// What the updater needs to know about this build. `from_build()` gives the values fixed
// at build time; tests start from it and point the pieces they exercise elsewhere.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentra::updates {

enum class PackageKind { none, appimage, deb, rpm };

// "AppImage", "deb", "rpm"; anything else (including "none") is no package kind.
PackageKind parse_package_kind(std::string_view text) noexcept;
// The name used in platform keys and for {{bundle_type}}: "appimage", "deb", "rpm", or
// nullopt when the build carries no package kind.
std::optional<std::string> package_kind_name(PackageKind kind);

struct HttpOptions {
  // Extra certificate authorities (a PEM file) trusted for TLS besides the system's.
  // Only tests set this, to reach a loopback server with a certificate of their own
  // (directly, or through ZENTRA_TESTING_UPDATE_CA_FILE in builds configured with
  // ZENTRA_TESTING_UPDATE_KEY_OVERRIDE); the program always verifies servers against the
  // system's trust store.
  std::string tls_ca_file;
  // A server that stops sending for this long ends the request.
  std::chrono::seconds io_timeout{30};
  // Bounds of the release manifest and of the package: the whole answer must arrive
  // within the time, and no larger than the size.
  std::chrono::seconds manifest_deadline{60};
  size_t manifest_max_bytes = 1024 * 1024;
  std::chrono::seconds package_deadline{30 * 60};
  size_t package_max_bytes = size_t{512} * 1024 * 1024;
};

struct Settings {
  std::string product_name = "Zentra Pass";
  std::string product_slug = "zentra-pass";
  std::string version;       // the running version, a semantic version
  std::string build_number;  // text; becomes the "build" query when it is a number
  PackageKind package_kind = PackageKind::none;
  std::string update_origin;  // used when ZENTRA_UPDATES_URL is absent or not text
  std::string pubkey;         // base64 of a minisign public-key file; empty: no key
  bool require_signed_version = true;
  HttpOptions http;
  std::chrono::milliseconds first_check_delay = std::chrono::seconds(30);
  std::chrono::milliseconds check_interval = std::chrono::hours(4);
  // Where an installation may make its temporary directory; empty means the usual
  // candidates (the system's temporary directory, the cache directory, the AppImage's
  // own folder).
  std::vector<std::filesystem::path> temp_candidates;
  // The AppImage file this program runs from (APPIMAGE), when it really runs from one
  // (see accepted_appimage); nullopt otherwise.
  std::optional<std::filesystem::path> appimage;

  // Whether the update flow runs: always for an installed deb or rpm build; for an
  // AppImage (or unmarked) build only when it runs from an AppImage.
  bool updates_enabled() const;
  // The file a restart after an update starts: the AppImage for the kinds whose update
  // replaces the AppImage, otherwise nothing (the program's own executable).
  std::optional<std::filesystem::path> restart_target() const;

  static Settings from_build();
};

// APPIMAGE is believed only when this program's executable lies inside an AppImage
// runtime's mount (a ".mount_" directory in the temporary directory): a program started
// from another AppImage (a terminal, a launcher) inherits that AppImage's variable, and
// an update must never overwrite someone else's program. Says why on standard error when
// it ignores the variable.
std::optional<std::filesystem::path> accepted_appimage(const char* appimage_env,
                                                       const std::filesystem::path& executable,
                                                       const std::filesystem::path& temp_dir);

}  // namespace zentra::updates
