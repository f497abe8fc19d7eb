#include "updates/http.hh"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include "updates/build_config.hh"

namespace zentra::updates {

std::string user_agent() { return std::string("zentra-pass-updater/") + ZENTRA_UPDATES_VERSION; }

Result<HttpResponse> http_get(const std::string& url, const std::string& accept, const HttpOptions& options,
                              const HttpLimits& limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
  const auto too_slow = [&] {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.deadline).count();
    return Error{url + " did not answer in full within " + std::to_string(seconds) + " seconds"};
  };
  const auto too_large = [&] {
    return Error{url + " sent more than the " + std::to_string(limits.max_bytes) + " bytes an update may have"};
  };
  // A session per request, made on the calling thread: the sessions of libsoup belong to
  // the thread that made them, and the flow calls this from its own threads.
  g_autoptr(GMainContext) context = g_main_context_new();
  g_main_context_push_thread_default(context);
  struct PopContext {
    GMainContext* c;
    ~PopContext() { g_main_context_pop_thread_default(c); }
  } pop{context};

  g_autoptr(SoupSession) session = soup_session_new_with_options("user-agent", user_agent().c_str(), "timeout",
                                                           static_cast<guint>(options.io_timeout.count()), nullptr);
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
  if (std::chrono::steady_clock::now() > deadline) return too_slow();

  HttpResponse response;
  response.status = soup_message_get_status(msg);
  // A declared length over the limit is refused before any of the body is read.
  goffset declared = soup_message_headers_get_content_length(soup_message_get_response_headers(msg));
  if (declared > 0 && static_cast<uint64_t>(declared) > limits.max_bytes) return too_large();
  if (const char* reason = soup_message_get_reason_phrase(msg)) response.reason = reason;
  // One buffer, grown as the body arrives.
  std::vector<uint8_t> chunk(64 * 1024);
  while (true) {
    gssize n = g_input_stream_read(stream, chunk.data(), chunk.size(), nullptr, &error);
    if (n < 0) return Error{error->message};
    if (n == 0) break;
    if (response.body.size() + static_cast<size_t>(n) > limits.max_bytes) return too_large();
    response.body.insert(response.body.end(), chunk.begin(), chunk.begin() + n);
    // Each read is bounded by the I/O time-out; a server that trickles bytes is not.
    if (std::chrono::steady_clock::now() > deadline) return too_slow();
  }
  g_input_stream_close(stream, nullptr, nullptr);
  return response;
}

}  // namespace zentra::updates
