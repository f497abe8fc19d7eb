#pragma once
// The app scheme: serves the embedded documents on zentra://localhost with
// their content types and, on every HTML answer, the content policy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace zentra::scheme {

struct Document {
  std::string content_type;
  std::vector<std::uint8_t> bytes;
};

// Looks a request path up among the embedded documents (percent-decoded,
// with the usual .html and index.html fallbacks). Nothing when absent.
std::optional<Document> find(std::string_view request_path);

// The content type for stored bytes under a path.
std::string content_type_for(std::string_view path, const std::vector<std::uint8_t>& bytes);

// The policy sent with HTML documents; `script_hashes` are CSP hash sources
// ('sha256-…') of the shell's own injected scripts, added to script-src.
std::string content_security_policy(const std::vector<std::string>& script_hashes);

// The CSP hash source of a script text.
std::string script_hash_source(std::string_view script);

// Which views the scheme answers. Views it does not allow (sign-in windows)
// are refused, so remote pages cannot read the app's documents.
using ViewFilter = bool (*)(WebKitWebView*);

// Registers the scheme on the context, as a secure scheme.
void register_scheme(WebKitWebContext* context, ViewFilter allowed, std::vector<std::string> script_hashes);

}  // namespace zentra::scheme
