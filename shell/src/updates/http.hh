#pragma once
// The updater's HTTP GET over libsoup, with the system's TLS verification.

#include <chrono>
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

// How long the whole answer may take and how large its body may be.
struct HttpLimits {
  std::chrono::milliseconds deadline;
  size_t max_bytes;
};

// Blocking GET of `url` with the given Accept header. Any answer, whatever its status,
// is a response; transport failures (no connection, name resolution, TLS, a server
// silent for longer than the options' I/O time-out) are errors with the HTTP client's
// own description, and so is a body that breaks `limits`. Safe to call from any thread.
Result<HttpResponse> http_get(const std::string& url, const std::string& accept, const HttpOptions& options,
                              const HttpLimits& limits);

}  // namespace zentra::updates
