#pragma once
// The update endpoint's address: where the program asks whether a release exists.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updates/result.hh"
#include "updates/semver.hh"
#include "updates/settings.hh"

namespace zentra::updates {

// The build number as an unsigned 64-bit decimal: surrounding white space and one
// leading '+' allowed, nothing else. nullopt leaves the "build" query out.
std::optional<uint64_t> parse_build_number(std::string_view text);

// The endpoint address with its placeholders still in it. `override_value` is the
// ZENTRA_UPDATES_URL variable's raw value (nullptr when unset); it replaces the default
// origin when it is valid UTF-8, even when it is empty. Fails with
// "bad update URL <address>: <reason>" when the result is not an absolute address.
Result<std::string> endpoint_address(const char* override_value, const Settings& settings);

// endpoint_address() with the process's ZENTRA_UPDATES_URL.
Result<std::string> endpoint(const Settings& settings);

// Fails with the updater's secure-protocol text unless the address is "https".
Status require_https(std::string_view address);

std::string os_name();
// "x86", "x86_64", "arm" or "aarch64".
std::string arch_name();

// Replaces {{current_version}}, {{target}}, {{arch}} and {{bundle_type}}, written
// literally or with each brace percent-encoded, as at request time.
std::string fill_placeholders(std::string_view address, const Version& current, PackageKind kind);

// Platform keys of a per-platform manifest, most specific first.
std::vector<std::string> platform_keys(PackageKind kind);

}  // namespace zentra::updates
