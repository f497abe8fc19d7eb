#pragma once
// The updater's HTTP GET over libsoup, with the system's TLS verification.

#include <cstdint>
#include <string>
#include <vector>

#include "updates/result.hh"
#include "updates/settings.hh"

namespace zentra::updates {

struct HttpResponse {
  unsigned status = 0;
  std::string reason;
  std::vector<uint8_t> body;
};

// The user-agent every updater request carries.
std::string user_agent();

// Blocking GET of `url` with the given Accept header. Any answer, whatever its status,
// is a response; only transport failures (no connection, name resolution, TLS) are
// errors, with the HTTP client's own description. Safe to call from any thread.
Result<HttpResponse> http_get(const std::string& url, const std::string& accept, const HttpOptions& options);

}  // namespace zentra::updates
