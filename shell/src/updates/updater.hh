#pragma once
// The updater component: asks the endpoints for a release, reads the manifest, picks this
// platform's package, and downloads and verifies it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "updates/manifest.hh"
#include "updates/result.hh"
#include "updates/semver.hh"
#include "updates/settings.hh"

namespace zentra::updates {

// Whether to offer `release` to a program running `current`.
using VersionRule = std::function<bool(const Version& current, const Version& release)>;

// Offers any release whose version differs in any part, so a server can also roll back.
bool offer_if_different(const Version& current, const Version& release);

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // with placeholders
  Version current_version;
  PackageKind package_kind = PackageKind::none;
  std::string pubkey;  // base64 of the minisign public-key file
  bool require_signed_version = true;
  HttpOptions http;
  VersionRule version_rule = offer_if_different;
};

class Updater {
public:
  // Refuses an empty endpoint list and any endpoint that is not "https".
  static Result<Updater> build(UpdaterConfig config);

  // nullopt: nothing to offer.
  Result<std::optional<Release>> check() const;
  // The package bytes, returned only when their signature and signed version verify.
  Result<std::vector<uint8_t>> download(const Release& release) const;

private:
  explicit Updater(UpdaterConfig config) : m_config(std::move(config)) {}
  UpdaterConfig m_config;
};

}  // namespace zentra::updates
