// Site icons. The answer comes from the icons table; a site not known yet is fetched in the
// background on the main loop and left out of the answer until its result is stored.
//
// Fetching is a request the server makes on behalf of anyone with a device token, to a host name
// they choose, so it is kept narrow: http and https only, the site's /favicon.ico and at most three
// redirects, every host name resolved first and refused unless every address is public, the
// connection's address checked again once connected (so a name that resolves differently the second
// time cannot reach this machine or its network), no proxies, short time-outs, a size limit, and
// only bytes that are recognisably a PNG, ICO, GIF, JPEG or WebP picture. SVG is refused: it can
// carry scripts and links, and it would need a sanitiser.
#include "icons.hh"

#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <set>

#include "api_util.hh"
#include "util.hh"

namespace zps {

namespace {

constexpr int k_max_running = 4;
constexpr size_t k_max_queued = 500;
constexpr size_t k_max_bytes = 100 * 1024;
constexpr int k_max_redirects = 3;
constexpr guint k_io_timeout_s = 8;
constexpr guint k_fetch_deadline_s = 20;
// Answers are kept this long before the site is fetched again (the app keeps them as long).
constexpr int64_t k_icon_ttl_ms = 30LL * 86400000;
constexpr int64_t k_none_ttl_ms = 86400000;

bool in_v4(const guint8* b, uint32_t net, int bits) {
  uint32_t a = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return (a & mask) == (net & mask);
}

constexpr uint32_t v4(int a, int b, int c, int d) {
  return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | uint32_t(d);
}

bool public_v4(const guint8* b, bool allow_loopback) {
  if (in_v4(b, v4(127, 0, 0, 0), 8)) return allow_loopback;
  static const struct { uint32_t net; int bits; } blocked[] = {
      {v4(0, 0, 0, 0), 8},       {v4(10, 0, 0, 0), 8},     {v4(100, 64, 0, 0), 10},
      {v4(169, 254, 0, 0), 16},  {v4(172, 16, 0, 0), 12},  {v4(192, 0, 0, 0), 24},
      {v4(192, 0, 2, 0), 24},    {v4(192, 88, 99, 0), 24}, {v4(192, 168, 0, 0), 16},
      {v4(198, 18, 0, 0), 15},   {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},
      {v4(224, 0, 0, 0), 4},     {v4(240, 0, 0, 0), 4},
  };
  for (auto& r : blocked)
    if (in_v4(b, r.net, r.bits)) return false;
  return true;
}

}  // namespace

bool icon_address_allowed(GInetAddress* addr, bool allow_loopback) {
  const guint8* b = g_inet_address_to_bytes(addr);
  if (g_inet_address_get_family(addr) == G_SOCKET_FAMILY_IPV4) return public_v4(b, allow_loopback);
  if (g_inet_address_get_family(addr) != G_SOCKET_FAMILY_IPV6) return false;
  static const guint8 loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b, loop6, 16) == 0) return allow_loopback;
  // An IPv4 address written as IPv6 (mapped, or NAT64) is judged as the IPv4 address.
  static const guint8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const guint8 nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, mapped, 12) == 0 || std::memcmp(b, nat64, 12) == 0)
    return public_v4(b + 12, allow_loopback);
  // 6to4 carries an IPv4 address too.
  if (b[0] == 0x20 && b[1] == 0x02) return public_v4(b + 2, false);
  // Otherwise only global unicast (2000::/3), less Teredo and the documentation range.
  if ((b[0] & 0xe0) != 0x20) return false;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) return false;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;
  return true;
}

// The picture type from the bytes themselves; empty when they are not a picture we keep.
static std::string image_type(const std::string& d) {
  auto starts = [&](const char* magic, size_t n, size_t at = 0) {
    return d.size() >= at + n && std::memcmp(d.data() + at, magic, n) == 0;
  };
  if (starts("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (starts("\x00\x00\x01\x00", 4) && d.size() > 6) return "image/x-icon";
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return "image/gif";
  if (starts("\xff\xd8\xff", 3)) return "image/jpeg";
  if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return "image/webp";
  return "";
}

struct Fetch;

struct IconFetcher::Impl {
  App& app;
  SoupSession* session = nullptr;
  GResolver* resolver = nullptr;
  std::set<std::string> known;  // queued or running
  std::deque<std::string> queue;
  int running = 0;

  void start_next();
  void finish(Fetch* f, const std::string& icon, const char* outcome);
  // The site could not be asked this time (no answer, a broken connection, a server error):
  // what is known of it stays.
  void failed(Fetch* f, const char* outcome);
  void done(Fetch* f, const char* outcome);
};

struct Fetch {
  IconFetcher::Impl* m;
  std::string domain;
  std::vector<std::string> candidates;  // addresses still to try, first first
  GUri* uri = nullptr;
  int redirects = 0;
  GCancellable* cancel = g_cancellable_new();
  guint deadline = 0;
  SoupMessage* msg = nullptr;
  GInputStream* in = nullptr;
  std::string body;
  std::string type;
  bool refused = false;
  ~Fetch() {
    if (deadline) g_source_remove(deadline);
    if (uri) g_uri_unref(uri);
    if (msg) g_object_unref(msg);
    if (in) g_object_unref(in);
    g_object_unref(cancel);
  }
};

static void try_uri(Fetch* f, GUri* uri);
static void next_candidate(Fetch* f, const char* outcome);

static void read_cb(GObject* src, GAsyncResult* res, gpointer data) {
  auto f = static_cast<Fetch*>(data);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GBytes) bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(src), res, &error);
  if (!bytes) return f->m->failed(f, "read failed");
  gsize n = 0;
  auto p = static_cast<const char*>(g_bytes_get_data(bytes, &n));
  if (n == 0) {
    std::string type = image_type(f->body);
    if (type.empty()) return f->m->finish(f, "", "not a picture");
    return f->m->finish(f, "data:" + type + ";base64," +
                               b64(reinterpret_cast<const unsigned char*>(f->body.data()),
                                   f->body.size()),
                        "stored");
  }
  f->body.append(p, n);
  if (f->body.size() > k_max_bytes) return f->m->finish(f, "", "too large");
  g_input_stream_read_bytes_async(f->in, 16384, G_PRIORITY_DEFAULT, f->cancel, read_cb, f);
}

static void sent_cb(GObject* src, GAsyncResult* res, gpointer data) {
  auto f = static_cast<Fetch*>(data);
  g_autoptr(GError) error = nullptr;
  GInputStream* in = soup_session_send_finish(SOUP_SESSION(src), res, &error);
  if (f->refused) {
    if (in) g_object_unref(in);
    return f->m->finish(f, "", "non-public address");
  }
  if (!in) return next_candidate(f, "unreachable");
  f->in = in;
  guint status = soup_message_get_status(f->msg);
  SoupMessageHeaders* h = soup_message_get_response_headers(f->msg);
  if (status >= 300 && status < 400 && status != 304) {
    const char* location = soup_message_headers_get_one(h, "Location");
    if (!location || ++f->redirects > k_max_redirects) return f->m->finish(f, "", "redirects");
    GUri* next = g_uri_parse_relative(f->uri, location, GUriFlags(SOUP_HTTP_URI_FLAGS), nullptr);
    if (!next) return f->m->finish(f, "", "bad redirect");
    return try_uri(f, next);
  }
  if (status >= 500) return next_candidate(f, "server error");
  if (status != 200) return next_candidate(f, "no icon");
  const char* ctype = soup_message_headers_get_content_type(h, nullptr);
  std::string ct = ctype ? lower_ascii(ctype) : "";
  if (ct.compare(0, 6, "image/") != 0 || ct.find("svg") != std::string::npos)
    return f->m->finish(f, "", "not a picture");
  goffset len = soup_message_headers_get_content_length(h);
  if (soup_message_headers_get_encoding(h) == SOUP_ENCODING_CONTENT_LENGTH &&
      len > goffset(k_max_bytes))
    return f->m->finish(f, "", "too large");
  g_input_stream_read_bytes_async(f->in, 16384, G_PRIORITY_DEFAULT, f->cancel, read_cb, f);
}

// The names were checked before connecting; the address actually connected to is checked again
// here, before a byte is sent, so a second, different DNS answer cannot reach a private address.
static void network_event_cb(SoupMessage*, GSocketClientEvent event, GIOStream* conn, gpointer data) {
  auto f = static_cast<Fetch*>(data);
  if (event != G_SOCKET_CLIENT_CONNECTED || !G_IS_SOCKET_CONNECTION(conn)) return;
  g_autoptr(GSocketAddress) remote =
      g_socket_connection_get_remote_address(G_SOCKET_CONNECTION(conn), nullptr);
  bool ok = remote && G_IS_INET_SOCKET_ADDRESS(remote) &&
            icon_address_allowed(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(remote)),
                                 f->m->app.opts.icon_fetch_allow_loopback);
  if (!ok) {
    f->refused = true;
    g_socket_close(g_socket_connection_get_socket(G_SOCKET_CONNECTION(conn)), nullptr);
    g_cancellable_cancel(f->cancel);
  }
}

static void resolved_cb(GObject* src, GAsyncResult* res, gpointer data) {
  auto f = static_cast<Fetch*>(data);
  g_autoptr(GError) error = nullptr;
  GList* addrs = g_resolver_lookup_by_name_finish(G_RESOLVER(src), res, &error);
  if (!addrs) return next_candidate(f, "no address");
  bool ok = true;
  for (GList* l = addrs; l; l = l->next)
    ok = ok && icon_address_allowed(G_INET_ADDRESS(l->data), f->m->app.opts.icon_fetch_allow_loopback);
  g_resolver_free_addresses(addrs);
  if (!ok) return f->m->finish(f, "", "non-public address");

  if (f->msg) g_object_unref(f->msg);
  f->msg = soup_message_new_from_uri("GET", f->uri);
  soup_message_add_flags(f->msg, SOUP_MESSAGE_NO_REDIRECT);
  soup_message_headers_replace(soup_message_get_request_headers(f->msg), "Accept", "image/*");
  g_signal_connect(f->msg, "network-event", G_CALLBACK(network_event_cb), f);
  soup_session_send_async(f->m->session, f->msg, G_PRIORITY_DEFAULT, f->cancel, sent_cb, f);
}

static void try_uri(Fetch* f, GUri* uri) {
  if (f->uri) g_uri_unref(f->uri);
  f->uri = uri;
  if (f->in) g_clear_object(&f->in);
  std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
  const char* host = g_uri_get_host(uri);
  if ((scheme != "http" && scheme != "https") || !host || !*host || g_uri_get_userinfo(uri))
    return f->m->finish(f, "", "not http");
  g_resolver_lookup_by_name_async(f->m->resolver, host, f->cancel, resolved_cb, f);
}

static bool transient(const char* outcome) {
  return std::strcmp(outcome, "unreachable") == 0 || std::strcmp(outcome, "no address") == 0 ||
         std::strcmp(outcome, "server error") == 0;
}

static void next_candidate(Fetch* f, const char* outcome) {
  if (f->candidates.empty() || f->refused || g_cancellable_is_cancelled(f->cancel)) {
    if (!f->refused && transient(outcome)) return f->m->failed(f, outcome);
    return f->m->finish(f, "", outcome);
  }
  std::string next = f->candidates.front();
  f->candidates.erase(f->candidates.begin());
  f->redirects = 0;
  GUri* uri = g_uri_parse(next.c_str(), GUriFlags(SOUP_HTTP_URI_FLAGS), nullptr);
  if (!uri) return f->m->finish(f, "", "bad address");
  try_uri(f, uri);
}

static gboolean deadline_cb(gpointer data) {
  auto f = static_cast<Fetch*>(data);
  f->deadline = 0;
  g_cancellable_cancel(f->cancel);
  return G_SOURCE_REMOVE;
}

void IconFetcher::Impl::start_next() {
  while (running < k_max_running && !queue.empty()) {
    std::string domain = queue.front();
    queue.pop_front();
    auto f = new Fetch{this, domain, {}};
    if (app.opts.icon_fetch_test_port > 0) {
      f->candidates = {"http://" + domain + ":" + std::to_string(app.opts.icon_fetch_test_port) +
                       "/favicon.ico"};
    } else {
      f->candidates = {"https://" + domain + "/favicon.ico", "http://" + domain + "/favicon.ico"};
    }
    f->deadline = g_timeout_add_seconds(k_fetch_deadline_s, deadline_cb, f);
    running++;
    next_candidate(f, "no address");
  }
}

void IconFetcher::Impl::finish(Fetch* f, const std::string& icon, const char* outcome) {
  try {
    auto st = app.db->prepare(
        "INSERT INTO icons(domain, icon, fetched_ms) VALUES(?, ?, ?) "
        "ON CONFLICT(domain) DO UPDATE SET icon = excluded.icon, fetched_ms = excluded.fetched_ms");
    st.bind(1, f->domain);
    if (icon.empty()) st.bind(2, nullptr);
    else st.bind(2, icon);
    st.bind(3, now_ms());
    st.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zentra-pass-server: storing an icon failed: %s\n", e.what());
  }
  done(f, outcome);
}

void IconFetcher::Impl::failed(Fetch* f, const char* outcome) {
  // A picture fetched before is kept and tried again a day later, as a site without one is: one
  // bad moment of the site's must not take its icon from everyone for a month.
  int64_t now = now_ms();
  try {
    auto st = app.db->prepare(
        "INSERT INTO icons(domain, icon, fetched_ms) VALUES(?, NULL, ?) "
        "ON CONFLICT(domain) DO UPDATE SET fetched_ms = "
        "CASE WHEN icons.icon IS NULL THEN excluded.fetched_ms ELSE ? END");
    st.bind(1, f->domain);
    st.bind(2, now);
    st.bind(3, now - k_icon_ttl_ms + k_none_ttl_ms);
    st.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zentra-pass-server: storing an icon failed: %s\n", e.what());
  }
  done(f, outcome);
}

void IconFetcher::Impl::done(Fetch* f, const char* outcome) {
  // The site is not named: the log says how fetching goes, not which sites people use.
  std::fprintf(stdout, "%s icon fetch: %s\n", iso_now().c_str(), outcome);
  std::fflush(stdout);
  known.erase(f->domain);
  try {
    app.db->prepare("DELETE FROM icon_fetches WHERE domain = ?").bind(1, f->domain).run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zentra-pass-server: ending an icon fetch failed: %s\n", e.what());
  }
  delete f;
  running--;
  start_next();
}

IconFetcher::IconFetcher(App& app) : m(new Impl{app}) {
  m->session = soup_session_new_with_options("timeout", k_io_timeout_s, "idle-timeout", 30,
                                             "max-conns", k_max_running * 2, "user-agent",
                                             "zentra-pass-server (site icons)", nullptr);
  // A proxy would hide the address actually connected to, which is what is checked.
  soup_session_set_proxy_resolver(m->session, nullptr);
  m->resolver = g_resolver_get_default();
}

IconFetcher::~IconFetcher() {
  // Fetches still running belong to the main loop, which has stopped: they are left to the exit.
  g_object_unref(m->resolver);
}

void IconFetcher::want(const std::string& domain) {
  if (m->known.count(domain) || m->queue.size() >= k_max_queued) return;
  // Another server process on the same database may be fetching it already.
  int64_t now = now_ms();
  try {
    m->app.db
        ->prepare(
            "INSERT INTO icon_fetches(domain, until_ms) VALUES (?1, ?2) ON CONFLICT(domain) DO UPDATE "
            "SET until_ms = excluded.until_ms WHERE icon_fetches.until_ms < ?3")
        .bind(1, domain)
        .bind(2, now + (k_fetch_deadline_s + 10) * 1000)
        .bind(3, now)
        .run();
    if (m->app.db->changes() == 0) return;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zentra-pass-server: claiming an icon fetch failed: %s\n", e.what());
    return;
  }
  m->known.insert(domain);
  m->queue.push_back(domain);
  m->start_next();
}

static bool valid_domain(const std::string& d) {
  if (d.empty() || d.size() > 253) return false;
  for (char c : d)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
  return true;
}

Response site_icons(App& app, const json& body) {
  auto found = body.find("domains");
  if (found == body.end() || !found->is_array())
    throw bad_request("The request needs \"domains\" as a list.");
  const json& domains = *found;
  if (domains.size() > 50) throw bad_request("Ask for at most 50 sites at a time.");
  json icons = json::object();
  bool fetching = app.opts.icon_fetch && app.icons;
  int64_t now = now_ms();
  for (const json& d : domains) {
    if (!d.is_string() || !valid_domain(d.get<std::string>())) continue;
    std::string domain = d.get<std::string>();
    auto st = app.db->prepare("SELECT icon, fetched_ms FROM icons WHERE domain = ?");
    st.bind(1, domain);
    if (st.step()) {
      bool none = st.is_null(0);
      icons[domain] = none ? json(nullptr) : json(st.text(0));
      // A stored answer is given at once; an old one is fetched again for next time.
      if (fetching && now - st.i64(1) > (none ? k_none_ttl_ms : k_icon_ttl_ms)) app.icons->want(domain);
    } else if (!fetching) {
      // Nothing will ever be fetched: say so, so the app stops asking for a while.
      icons[domain] = nullptr;
    } else {
      // Left out until known: the app asks again for the sites its answer does not name.
      app.icons->want(domain);
    }
  }
  return Response::of({{"icons", icons}});
}

}  // namespace zps
