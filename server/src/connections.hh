// The connections libsoup serves, counted, capped and timed: libsoup accepts and serves them but
// gives none of these limits itself, so each one is followed from its first request on (libsoup
// starts one as soon as a connection is accepted) and shut down when it overstays.
#pragma once

#include <libsoup/soup.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace zps {

struct ConnectionLimits {
  size_t max_connections = 1024;
  // From the start of a request (or of waiting for the next one on a kept-alive connection) until
  // its headers are in.
  gint64 header_timeout_us = 15 * G_USEC_PER_SEC;
  // A body, and an answer being written, get this long plus a second for every `min_rate` bytes.
  gint64 transfer_timeout_us = 30 * G_USEC_PER_SEC;
  gint64 min_rate = 64 * 1024;
};

class Connections {
 public:
  // The server must have its TLS certificate set already when it is to serve HTTPS.
  Connections(SoupServer* server, bool tls, ConnectionLimits limits);
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Listens on `address` and starts accepting. False with `error` set when it cannot listen.
  bool listen(GSocketAddress* address, GError** error);
  // The address actually listened on (the port filled in), for the "listening on" line.
  GSocketAddress* local_address() const { return m_local; }
  size_t count() const { return m_conns.size(); }
  // Closes every connection (at shutdown, after the answers still owed were given or dropped).
  void close_all();

 private:
  enum class Phase { waiting, body, handling, writing };
  struct Conn {
    GSocket* socket = nullptr;  // owned (a reference)
    Phase phase = Phase::waiting;
    gint64 since = 0;      // when this phase began
    gint64 allowance = 0;  // extra time this phase may take for its size
    gint64 accepted = 0;
    bool shut = false;
    ~Conn();
  };

  static gboolean sweep_cb(gpointer self) noexcept;
  static gboolean stalled_cb(GSocket*, GIOCondition, gpointer self) noexcept;
  static gboolean recover_cb(gpointer self) noexcept;
  bool start_accepting(GError** error);
  // Out of descriptors: sheds idle connections and refuses the connection waiting longest.
  void make_room();
  static void request_started_cb(SoupServer*, SoupServerMessage* msg, gpointer self) noexcept;
  static void got_headers_cb(SoupServerMessage* msg, gpointer self) noexcept;
  static void got_chunk_cb(SoupServerMessage* msg, GBytes* chunk, gpointer self) noexcept;
  static void got_body_cb(SoupServerMessage* msg, gpointer self) noexcept;
  static void wrote_headers_cb(SoupServerMessage* msg, gpointer self) noexcept;
  static void finished_cb(SoupServerMessage* msg, gpointer self) noexcept;

  Conn* find(SoupServerMessage* msg);
  void enter(SoupServerMessage* msg, Phase phase, gint64 allowance = 0);
  void shut(Conn& c);
  // Shuts down the connection waiting longest for a request; false when none is waiting.
  bool shed_oldest_idle();
  // Forgets the connections libsoup has closed (their clients left).
  void forget_closed();
  void sweep();

  SoupServer* m_server;
  bool m_tls;
  ConnectionLimits m_limits;
  GSocket* m_listener = nullptr;
  GSocketAddress* m_local = nullptr;
  guint m_sweep = 0;
  GSource* m_stall = nullptr;  // see start_accepting
  guint m_recover = 0;
  int m_reserve = -1;  // a descriptor held back for when the others have run out
  size_t m_live = 0;  // connections not shut down
  std::unordered_map<GSocket*, std::unique_ptr<Conn>> m_conns;
};

// Raises this process's soft limit on open descriptors to its hard limit; gives the limit now.
uint64_t raise_descriptor_limit();

}  // namespace zps
