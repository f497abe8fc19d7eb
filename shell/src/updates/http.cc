#include "updates/http.hh"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include "updates/build_config.hh"

namespace zentra::updates {

std::string user_agent() { return std::string("zentra-pass-updater/") + ZENTRA_UPDATES_VERSION; }

Result<HttpResponse> http_get(const std::string& url, const std::string& accept, const HttpOptions& options) {
  // A session per request, made on the calling thread: the sessions of libsoup belong to
  // the thread that made them, and the flow calls this from its own threads.
  g_autoptr(GMainContext) context = g_main_context_new();
  g_main_context_push_thread_default(context);
  struct PopContext {
    GMainContext* c;
    ~PopContext() { g_main_context_pop_thread_default(c); }
  } pop{context};

  g_autoptr(SoupSession) session = soup_session_new_with_options("user-agent", user_agent().c_str(), "timeout", 0u, nullptr);
  if (!options.tls_ca_file.empty()) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GTlsDatabase) db = g_tls_file_database_new(options.tls_ca_file.c_str(), &error);
    if (!db) return Error{error->message};
    soup_session_set_tls_database(session, db);
  }

  g_autoptr(GError) error = nullptr;
  g_autoptr(GUri) uri = g_uri_parse(url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), &error);
  if (!uri) return Error{"bad update URL " + url + ": " + error->message};
  g_autoptr(SoupMessage) msg = soup_message_new_from_uri(SOUP_METHOD_GET, uri);
  if (!msg) return Error{"bad update URL " + url + ": not an http or https address"};
  soup_message_headers_replace(soup_message_get_request_headers(msg), "Accept", accept.c_str());

  g_autoptr(GInputStream) stream = soup_session_send(session, msg, nullptr, &error);
  if (!stream) return Error{error->message};

  HttpResponse response;
  response.status = soup_message_get_status(msg);
  if (const char* reason = soup_message_get_reason_phrase(msg)) response.reason = reason;
  // One buffer, grown as the body arrives.
  std::vector<uint8_t> chunk(64 * 1024);
  while (true) {
    gssize n = g_input_stream_read(stream, chunk.data(), chunk.size(), nullptr, &error);
    if (n < 0) return Error{error->message};
    if (n == 0) break;
    response.body.insert(response.body.end(), chunk.begin(), chunk.begin() + n);
  }
  g_input_stream_close(stream, nullptr, nullptr);
  return response;
}

}  // namespace zentra::updates
