#include "connections.hh"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace zps {

static constexpr guint k_sweep_ms = 500;
// How often, once out of descriptors, to look whether some are free again.
static constexpr guint k_recover_ms = 50;
// Idle connections shut to make room when the descriptors have run out.
static constexpr int k_shed_on_exhaustion = 16;

static int open_reserve() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

uint64_t raise_descriptor_limit() {
  struct rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < r.rlim_max) {
    struct rlimit want = r;
    want.rlim_cur = r.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) r = want;
  }
  return uint64_t(r.rlim_cur);
}

Connections::Conn::~Conn() {
  if (socket) g_object_unref(socket);
}

Connections::Connections(SoupServer* server, bool tls, ConnectionLimits limits)
    : m_server(server), m_tls(tls), m_limits(limits) {
  g_signal_connect(server, "request-started", G_CALLBACK(request_started_cb), this);
  m_sweep = g_timeout_add(k_sweep_ms, sweep_cb, this);
  m_reserve = open_reserve();
}

Connections::~Connections() {
  g_signal_handlers_disconnect_by_data(m_server, this);
  if (m_sweep) g_source_remove(m_sweep);
  if (m_recover) g_source_remove(m_recover);
  if (m_stall) {
    g_source_destroy(m_stall);
    g_source_unref(m_stall);
  }
  if (m_reserve >= 0) close(m_reserve);
  m_conns.clear();
  if (m_listener) g_object_unref(m_listener);
  if (m_local) g_object_unref(m_local);
}

bool Connections::listen(GSocketAddress* address, GError** error) {
  m_listener = g_socket_new(g_socket_address_get_family(address), G_SOCKET_TYPE_STREAM,
                            G_SOCKET_PROTOCOL_TCP, error);
  if (!m_listener) return false;
  g_socket_set_listen_backlog(m_listener, 1024);
  if (!g_socket_bind(m_listener, address, TRUE, error) || !g_socket_listen(m_listener, error))
    return false;
  m_local = g_socket_get_local_address(m_listener, error);
  if (!m_local) return false;
  return start_accepting(error);
}

bool Connections::start_accepting(GError** error) {
  if (!soup_server_listen_socket(m_server, m_listener,
                                 m_tls ? SOUP_SERVER_LISTEN_HTTPS : SoupServerListenOptions(0), error))
    return false;
  // libsoup takes in connections from a watch at the default priority, and drops that watch for
  // good the first time accept() fails (out of descriptors, say). This watch sits below it on the
  // same socket: it runs only when a connection waits that libsoup's watch did not take, that is
  // when libsoup has stopped accepting.
  m_stall = g_socket_create_source(m_listener, G_IO_IN, nullptr);
  g_source_set_priority(m_stall, G_PRIORITY_LOW);
  g_source_set_callback(m_stall, G_SOURCE_FUNC(stalled_cb), this, nullptr);
  g_source_attach(m_stall, g_main_context_get_thread_default());
  return true;
}

gboolean Connections::stalled_cb(GSocket*, GIOCondition, gpointer self) noexcept {
  auto* me = static_cast<Connections*>(self);
  g_source_unref(me->m_stall);
  me->m_stall = nullptr;
  me->make_room();
  me->m_recover = g_timeout_add(k_recover_ms, recover_cb, me);
  return G_SOURCE_REMOVE;
}

void Connections::make_room() {
  // Idle connections go first: libsoup closes each at its next read.
  for (int i = 0; i < k_shed_on_exhaustion && shed_oldest_idle(); i++) {
  }
  // The descriptor kept in reserve lets the connection waiting longest be taken in and closed at
  // once, so its client hears a refusal instead of waiting in the queue.
  if (m_reserve >= 0) {
    close(m_reserve);
    m_reserve = -1;
  }
  if (GSocket* waiting = g_socket_accept(m_listener, nullptr, nullptr)) {
    g_socket_close(waiting, nullptr);
    g_object_unref(waiting);
  }
  m_reserve = open_reserve();
}

gboolean Connections::recover_cb(gpointer self) noexcept {
  auto* me = static_cast<Connections*>(self);
  // Accepting starts again only with the reserve back and a descriptor to spare, so that it does
  // not fail again at the next connection.
  if (me->m_reserve < 0) me->m_reserve = open_reserve();
  int spare = me->m_reserve >= 0 ? open_reserve() : -1;
  if (spare < 0) {
    me->make_room();
    return G_SOURCE_CONTINUE;
  }
  close(spare);
  me->m_recover = 0;
  g_autoptr(GError) error = nullptr;
  if (!me->start_accepting(&error))
    std::fprintf(stderr, "zentra-pass-server: cannot accept connections again: %s\n", error->message);
  else
    std::fprintf(stderr, "zentra-pass-server: out of descriptors for a moment; accepting again\n");
  return G_SOURCE_REMOVE;
}

void Connections::close_all() {
  for (auto& [sock, c] : m_conns)
    if (!c->shut) shut(*c);
}

bool Connections::shed_oldest_idle() {
  Conn* oldest = nullptr;
  for (auto& [k, c] : m_conns)
    if (!c->shut && c->phase == Phase::waiting && (!oldest || c->since < oldest->since))
      oldest = c.get();
  if (!oldest) return false;
  shut(*oldest);
  return true;
}

void Connections::shut(Conn& c) {
  // Shutting the socket down ends libsoup's pending read or write, and it closes the connection
  // itself; closing the socket under it would not.
  g_socket_shutdown(c.socket, TRUE, TRUE, nullptr);
  c.shut = true;
  c.since = g_get_monotonic_time();
  m_live--;
}

gboolean Connections::sweep_cb(gpointer self) noexcept {
  static_cast<Connections*>(self)->sweep();
  return G_SOURCE_CONTINUE;
}

void Connections::forget_closed() {
  for (auto it = m_conns.begin(); it != m_conns.end();) {
    if (g_socket_is_closed(it->second->socket)) {
      if (!it->second->shut) m_live--;
      it = m_conns.erase(it);
    } else {
      ++it;
    }
  }
}

void Connections::sweep() {
  gint64 now = g_get_monotonic_time();
  for (auto it = m_conns.begin(); it != m_conns.end();) {
    Conn& c = *it->second;
    if (g_socket_is_closed(c.socket)) {
      if (!c.shut) m_live--;
      it = m_conns.erase(it);
      continue;
    }
    if (!c.shut) {
      gint64 limit = 0;
      switch (c.phase) {
        case Phase::waiting: limit = m_limits.header_timeout_us; break;
        case Phase::body:
        case Phase::writing: limit = m_limits.transfer_timeout_us + c.allowance; break;
        case Phase::handling: break;  // the answer is being worked out; its own limits hold
      }
      if (limit && now - c.since > limit) shut(c);
    }
    ++it;
  }
}

Connections::Conn* Connections::find(SoupServerMessage* msg) {
  auto it = m_conns.find(soup_server_message_get_socket(msg));
  return it == m_conns.end() ? nullptr : it->second.get();
}

void Connections::enter(SoupServerMessage* msg, Phase phase, gint64 allowance) {
  Conn* c = find(msg);
  if (!c) return;
  c->phase = phase;
  c->allowance = allowance;
  if (!c->shut) c->since = g_get_monotonic_time();
}

void Connections::request_started_cb(SoupServer*, SoupServerMessage* msg, gpointer self) noexcept {
  auto* me = static_cast<Connections*>(self);
  GSocket* sock = soup_server_message_get_socket(msg);
  if (!sock) return;
  auto it = me->m_conns.find(sock);
  if (it == me->m_conns.end() || g_socket_is_closed(it->second->socket)) {
    // A connection seen for the first time. At the cap, the connection that has waited longest
    // for a request makes room; when every one is busy with a request, the new one is shut.
    if (it != me->m_conns.end()) {
      if (!it->second->shut) me->m_live--;
      me->m_conns.erase(it);
    }
    // Connections their clients have closed since the last sweep do not count against the cap.
    if (me->m_live >= me->m_limits.max_connections) me->forget_closed();
    auto c = std::make_unique<Conn>();
    c->socket = G_SOCKET(g_object_ref(sock));
    // The new connection has waited for nothing yet: it must not be the one shed for itself.
    c->accepted = c->since = g_get_monotonic_time();
    bool over = me->m_live >= me->m_limits.max_connections;
    Conn& added = *(me->m_conns[sock] = std::move(c));
    me->m_live++;
    if (over && !me->shed_oldest_idle()) me->shut(added);
  }
  me->enter(msg, Phase::waiting);
  g_signal_connect(msg, "got-headers", G_CALLBACK(got_headers_cb), me);
  g_signal_connect(msg, "got-chunk", G_CALLBACK(got_chunk_cb), me);
  g_signal_connect(msg, "got-body", G_CALLBACK(got_body_cb), me);
  g_signal_connect(msg, "wrote-headers", G_CALLBACK(wrote_headers_cb), me);
  g_signal_connect(msg, "finished", G_CALLBACK(finished_cb), me);
}

void Connections::got_headers_cb(SoupServerMessage* msg, gpointer self) noexcept {
  static_cast<Connections*>(self)->enter(msg, Phase::body);
}

void Connections::got_chunk_cb(SoupServerMessage* msg, GBytes* chunk, gpointer self) noexcept {
  auto* me = static_cast<Connections*>(self);
  if (Conn* c = me->find(msg))
    c->allowance += gint64(g_bytes_get_size(chunk)) * G_USEC_PER_SEC / me->m_limits.min_rate;
}

void Connections::got_body_cb(SoupServerMessage* msg, gpointer self) noexcept {
  static_cast<Connections*>(self)->enter(msg, Phase::handling);
}

void Connections::wrote_headers_cb(SoupServerMessage* msg, gpointer self) noexcept {
  auto* me = static_cast<Connections*>(self);
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  gint64 size = body ? body->length : 0;
  me->enter(msg, Phase::writing, size * G_USEC_PER_SEC / me->m_limits.min_rate);
}

void Connections::finished_cb(SoupServerMessage* msg, gpointer self) noexcept {
  // Until the next request starts on it, the connection is idle.
  static_cast<Connections*>(self)->enter(msg, Phase::waiting);
}

}  // namespace zps
