#include "updates/updater.hh"

#include <glib.h>

#include "updates/endpoint.hh"
#include "updates/http.hh"
#include "updates/minisign.hh"

namespace zentra::updates {

bool offer_if_different(const Version& current, const Version& release) { return !(current == release); }

Result<Updater> Updater::build(UpdaterConfig config) {
  if (config.endpoints.empty()) return Error{"Updater does not have any endpoints set."};
  for (const auto& endpoint : config.endpoints)
    if (auto ok = require_https(endpoint); !ok) return Error{ok.error()};
  return Updater(std::move(config));
}

Result<std::optional<Release>> Updater::check() const {
  std::optional<Manifest> manifest;
  std::optional<std::string> remembered;
  for (const auto& endpoint : m_config.endpoints) {
    std::string url = fill_placeholders(endpoint, m_config.current_version, m_config.package_kind);
    auto response = http_get(url, "application/json", m_config.http,
                             {m_config.http.manifest_deadline, m_config.http.manifest_max_bytes});
    if (!response) {
      remembered = response.error();
      continue;
    }
    if (response->status == 204) return std::optional<Release>();
    if (response->status < 200 || response->status > 299) continue;
    nlohmann::json json;
    try {
      json = nlohmann::json::parse(response->body.begin(), response->body.end());
    } catch (const nlohmann::json::exception& e) {
      remembered = e.what();
      continue;
    }
    auto read = read_manifest(json);
    if (!read) {
      remembered = read.error();
      continue;
    }
    manifest = std::move(read.value());
    remembered.reset();
    break;
  }
  if (!manifest) return Error{remembered.value_or("Could not fetch a valid release JSON from the remote")};

  bool offer = m_config.version_rule(m_config.current_version, manifest->version);
  // The platform entry is picked before the version answer counts, so a manifest
  // without this platform is reported even when it announces the running version.
  auto package = pick_package(*manifest, platform_keys(m_config.package_kind));
  if (!package) return Error{package.error()};
  if (!offer) return std::optional<Release>();

  Release release;
  release.version = manifest->version.str();
  release.current_version = m_config.current_version.str();
  release.notes = manifest->notes;
  release.pub_date = manifest->pub_date;
  release.url = package->url;
  release.signature = package->signature;
  release.platform_key = package->platform_key;
  release.raw = manifest->raw;
  return std::optional<Release>(std::move(release));
}

Result<std::vector<uint8_t>> Updater::download(const Release& release) const {
  // The signature vouches for the bytes, not for who else may see or stall them: the
  // package travels over TLS like the manifest.
  g_autofree char* scheme = g_uri_parse_scheme(release.url.c_str());
  if (!scheme || g_ascii_strcasecmp(scheme, "https") != 0)
    return Error{"The update package address must use a secure protocol like `https`: " + release.url};
  auto response = http_get(release.url, "application/octet-stream", m_config.http,
                           {m_config.http.package_deadline, m_config.http.package_max_bytes});
  if (!response) return Error{response.error()};
  if (response->status < 200 || response->status > 299)
    return Error{"Download request failed with status: " + std::to_string(response->status) + " " + response->reason};
  if (auto ok = minisign::verify_update(m_config.pubkey, release.signature, response->body, release.version,
                                        m_config.require_signed_version);
      !ok)
    return Error{ok.error()};
  return std::move(response->body);
}

}  // namespace zentra::updates
