#include "window/scheme.hh"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "window/glib_glue.hh"

namespace zentra::scheme {
namespace {

constexpr const char* resource_root = "/zentra/web";

std::optional<std::vector<std::uint8_t>> lookup(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  // Resource lookups are exact, but a ".." segment never names a document.
  if (path.find("/../") != std::string::npos || path.ends_with("/..")) return std::nullopt;
  auto full = std::string(resource_root) + path;
  GBytes* found = g_resources_lookup_data(full.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!found) return std::nullopt;
  gsize size = 0;
  auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(found, &size));
  std::vector<std::uint8_t> bytes(data, data + size);
  g_bytes_unref(found);
  return bytes;
}

struct Policy {
  ViewFilter allowed = nullptr;
  std::vector<std::string> script_hashes;
};
Policy& policy() {
  static Policy p;
  return p;
}

void finish(WebKitURISchemeRequest* request, guint status, const std::string& type, GBytes* body, bool with_policy) {
  auto stream = glib::take_ref(g_memory_input_stream_new_from_bytes(body));
  auto* response = webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The type goes in the headers too: once headers are set, WebKit reads the
  // type from them.
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (with_policy) {
    auto csp = content_security_policy(policy().script_hashes);
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void not_found(WebKitURISchemeRequest* request, guint status, const char* text) {
  GBytes* body = g_bytes_new_static(text, std::strlen(text));
  finish(request, status, "text/plain; charset=utf-8", body, true);
  g_bytes_unref(body);
}

void handle_request_cb(WebKitURISchemeRequest* request, gpointer) noexcept {
  try {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    if (!policy().allowed || !policy().allowed(view)) {
      not_found(request, 403, "Forbidden");
      return;
    }
    // Only one host: zentra://localhost.
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr) : nullptr;
    bool right_host = parsed && g_strcmp0(g_uri_get_host(parsed), "localhost") == 0;
    if (parsed) g_uri_unref(parsed);
    if (!right_host) {
      not_found(request, 404, "Not Found");
      return;
    }
    auto document = find(webkit_uri_scheme_request_get_path(request));
    if (!document) {
      not_found(request, 404, "Not Found");
      return;
    }
    GBytes* body = g_bytes_new(document->bytes.data(), document->bytes.size());
    bool html = document->content_type.starts_with("text/html");
    finish(request, 200, document->content_type, body, html);
    g_bytes_unref(body);
  } catch (const std::exception& e) {
    glib::ErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what()));
    webkit_uri_scheme_request_finish_error(request, error.get());
  }
}

}  // namespace

std::optional<Document> find(std::string_view request_path) {
  std::string raw(request_path);
  glib::CharPtr decoded(g_uri_unescape_string(raw.c_str(), nullptr));
  if (!decoded) return std::nullopt;  // an escaped NUL or bad escape names nothing
  std::string path = decoded.get();
  const std::array<std::string, 4> candidates{path, path + ".html", path + "/index.html", "/index.html"};
  for (auto& candidate : candidates) {
    if (auto bytes = lookup(candidate)) {
      auto type = content_type_for(candidate, *bytes);
      return Document{std::move(type), std::move(*bytes)};
    }
  }
  return std::nullopt;
}

std::string content_type_for(std::string_view path, const std::vector<std::uint8_t>& bytes) {
  static constexpr std::uint8_t png_magic[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() >= sizeof png_magic && std::memcmp(bytes.data(), png_magic, sizeof png_magic) == 0)
    return "image/png";
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js") || path.ends_with(".mjs")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".svg")) return "image/svg+xml";
  if (path.ends_with(".json")) return "application/json";
  return "application/octet-stream";
}

std::string content_security_policy(const std::vector<std::string>& script_hashes) {
  std::string script_src = "'self'";
  for (auto& hash : script_hashes) script_src += " " + hash;
  return "default-src 'self'; "
         "script-src " + script_src + "; "
         "style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob:; "
         "connect-src 'self' https: http://localhost:* http://127.0.0.1:*";
}

std::string script_hash_source(std::string_view script) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(script.data()), static_cast<gssize>(script.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(sum, digest, &length);
  g_checksum_free(sum);
  return "'sha256-" + glib::take_string(g_base64_encode(digest, length)) + "'";
}

void register_scheme(WebKitWebContext* context, ViewFilter allowed, std::vector<std::string> script_hashes) {
  std::sort(script_hashes.begin(), script_hashes.end());
  policy() = Policy{allowed, std::move(script_hashes)};
  webkit_web_context_register_uri_scheme(context, "zentra", handle_request_cb, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "zentra");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "zentra");
}

}  // namespace zentra::scheme
