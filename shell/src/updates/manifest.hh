#pragma once
// The release manifest the update endpoint answers with, and the release it describes.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "updates/result.hh"
#include "updates/semver.hh"

namespace zentra::updates {

struct PlatformEntry {
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

struct Manifest {
  Version version;  // leading 'v' characters removed
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339, as written
  // Per-platform manifest when present; then the top-level url and signature are unused.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
  nlohmann::json raw;
};

// An offered release, as handed to the update flow.
struct Release {
  std::string version;          // normalised, without leading 'v'
  std::string current_version;  // the running version
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // base64 of a minisign signature file
  std::string platform_key;  // empty for a single-package manifest
  nlohmann::json raw;
};

Result<Manifest> read_manifest(const nlohmann::json& json);

// Checks an RFC 3339 date-time ("2024-05-01T12:00:00Z", "…+02:00", fractions allowed).
// Returns the reason when it is not one.
std::optional<std::string> rfc3339_error(std::string_view text);

struct PackageRef {
  std::string url, signature, platform_key;
};

// This platform's package: the first key whose entry has both fields, or the top-level
// fields of a single-package manifest.
Result<PackageRef> pick_package(const Manifest& manifest, const std::vector<std::string>& keys);

}  // namespace zentra::updates
