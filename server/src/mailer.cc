#include "mailer.hh"

#include <gio/gio.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "util.hh"

namespace zps {

static constexpr size_t k_max_queued = 256;
static constexpr guint k_timeout_s = 20;

Mailer::Mailer(MailSettings settings) : m_settings(std::move(settings)) {
  m_thread = std::thread([this] { run(); });
}

Mailer::~Mailer() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_stopping = true;
  }
  m_wake.notify_all();
  m_thread.join();
}

bool Mailer::send(const std::string& to, const std::string& subject, const std::string& text) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_queue.size() >= k_max_queued) return false;
    m_queue.push_back(Message{to, subject, text});
  }
  m_wake.notify_one();
  return true;
}

void Mailer::run() {
  // GIO's synchronous calls on this thread use a context of its own.
  g_autoptr(GMainContext) context = g_main_context_new();
  g_main_context_push_thread_default(context);
  for (;;) {
    Message m;
    {
      std::unique_lock<std::mutex> hold(m_lock);
      m_wake.wait(hold, [this] { return m_stopping || !m_queue.empty(); });
      if (m_stopping) {
        // Stopping does not wait on a relay for each mail still queued (each try may take up to
        // the time-out); their codes can be asked for again.
        if (!m_queue.empty())
          std::fprintf(stderr, "zentra-pass-server: stopping; %zu mails not sent\n", m_queue.size());
        break;
      }
      m = std::move(m_queue.front());
      m_queue.pop_front();
    }
    try {
      deliver(m);
    } catch (const std::exception& e) {
      // The relay's complaint, never the mail's text: that carries a code.
      std::fprintf(stderr, "zentra-pass-server: mail relay %s:%d: %s\n", m_settings.host.c_str(),
                   m_settings.port, e.what());
    }
  }
  g_main_context_pop_thread_default(context);
}

namespace {

// A line-by-line SMTP conversation over a connection that may move to TLS.
class Smtp {
 public:
  explicit Smtp(GIOStream* stream) { use(stream); }
  ~Smtp() {
    if (m_stream) g_io_stream_close(m_stream, nullptr, nullptr);
    g_clear_object(&m_in);
    g_clear_object(&m_stream);
  }
  Smtp(const Smtp&) = delete;
  Smtp& operator=(const Smtp&) = delete;

  void use(GIOStream* stream) {
    g_clear_object(&m_in);
    GIOStream* old = m_stream;
    m_stream = G_IO_STREAM(g_object_ref(stream));
    if (old) g_object_unref(old);
    m_in = g_data_input_stream_new(g_io_stream_get_input_stream(m_stream));
    g_data_input_stream_set_newline_type(m_in, G_DATA_STREAM_NEWLINE_TYPE_CR_LF);
    g_filter_input_stream_set_close_base_stream(G_FILTER_INPUT_STREAM(m_in), FALSE);
  }
  GIOStream* stream() const { return m_stream; }

  void write(const std::string& text) {
    g_autoptr(GError) error = nullptr;
    if (!g_output_stream_write_all(g_io_stream_get_output_stream(m_stream), text.data(), text.size(),
                                   nullptr, nullptr, &error))
      throw std::runtime_error(std::string("cannot write: ") + error->message);
  }

  // Reads a (possibly multi-line) reply; throws unless its code is `want`. Gives its lines.
  std::string expect(int want) {
    std::string all;
    for (int lines = 0; lines < 100; lines++) {
      g_autoptr(GError) error = nullptr;
      gsize n = 0;
      g_autofree char* line = g_data_input_stream_read_line(m_in, &n, nullptr, &error);
      if (!line)
        throw std::runtime_error(error ? std::string("cannot read: ") + error->message
                                       : std::string("the relay closed the connection"));
      std::string l(line, n);
      if (l.size() > 1000) throw std::runtime_error("the relay's reply is too long");
      all += l + "\n";
      if (l.size() < 3 || std::atoi(l.substr(0, 3).c_str()) != want)
        throw std::runtime_error("the relay answered \"" + l.substr(0, 200) + "\"");
      if (l.size() == 3 || l[3] == ' ') return all;
    }
    throw std::runtime_error("the relay's reply is too long");
  }

  std::string command(const std::string& line, int want) {
    write(line + "\r\n");
    return expect(want);
  }

 private:
  GIOStream* m_stream = nullptr;
  GDataInputStream* m_in = nullptr;
};

bool offers(const std::string& ehlo, const char* word) {
  // Each line of the reply is "250-WORD params" or "250 WORD params".
  size_t pos = 0;
  while (pos < ehlo.size()) {
    size_t end = ehlo.find('\n', pos);
    std::string l = ehlo.substr(pos, end - pos);
    if (l.size() > 4) {
      std::string kw = lower_ascii(l.substr(4, l.find(' ', 4) - 4));
      if (kw == lower_ascii(word)) return true;
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return false;
}

std::string rfc2822_date() {
  char buf[64];
  time_t t = time(nullptr);
  struct tm tm{};
  gmtime_r(&t, &tm);
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

// The text with CRLF line ends and lines starting with a dot doubled (RFC 5321, 4.5.2).
std::string body_of(const std::string& text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (c == '\r') continue;
    if (line_start && c == '.') out += '.';
    if (c == '\n') {
      out += "\r\n";
      line_start = true;
    } else {
      out += c;
      line_start = false;
    }
  }
  if (!line_start) out += "\r\n";
  return out;
}

}  // namespace

void Mailer::deliver(const Message& m) {
  g_autoptr(GSocketClient) client = g_socket_client_new();
  g_socket_client_set_timeout(client, k_timeout_s);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GSocketConnection) conn = g_socket_client_connect_to_host(
      client, m_settings.host.c_str(), guint16(m_settings.port), nullptr, &error);
  if (!conn) throw std::runtime_error(std::string("cannot connect: ") + error->message);
  Smtp smtp(G_IO_STREAM(conn));
  smtp.expect(220);
  std::string ehlo = smtp.command("EHLO zentra-pass-server", 250);
  if (offers(ehlo, "STARTTLS")) {
    smtp.command("STARTTLS", 220);
    g_autoptr(GSocketConnectable) identity =
        g_network_address_new(m_settings.host.c_str(), guint16(m_settings.port));
    g_autoptr(GIOStream) tls = g_tls_client_connection_new(G_IO_STREAM(conn), identity, &error);
    if (!tls) throw std::runtime_error(std::string("cannot start TLS: ") + error->message);
    if (!m_settings.ca_file.empty()) {
      g_autoptr(GTlsDatabase) cas = g_tls_file_database_new(m_settings.ca_file.c_str(), &error);
      if (!cas) throw std::runtime_error(std::string("cannot read --smtp-ca: ") + error->message);
      g_tls_connection_set_database(G_TLS_CONNECTION(tls), cas);
    }
    // The relay's certificate is checked against the system's authorities and the relay's name;
    // a relay that fails that check gets nothing, not a message in the clear.
    if (!g_tls_connection_handshake(G_TLS_CONNECTION(tls), nullptr, &error))
      throw std::runtime_error(std::string("TLS: ") + error->message);
    smtp.use(tls);
    smtp.command("EHLO zentra-pass-server", 250);
  } else if (m_settings.require_tls) {
    throw std::runtime_error("the relay does not offer STARTTLS; nothing was sent");
  }
  smtp.command("MAIL FROM:<" + m_settings.from + ">", 250);
  smtp.command("RCPT TO:<" + m.to + ">", 250);
  smtp.command("DATA", 354);
  auto id = random_bytes(12);
  std::string domain = m_settings.from.substr(m_settings.from.find('@') + 1);
  std::string message = "From: Zentra Pass <" + m_settings.from + ">\r\n" + "To: <" + m.to + ">\r\n" +
                        "Subject: " + m.subject + "\r\n" + "Date: " + rfc2822_date() + "\r\n" +
                        "Message-ID: <" + b64url(id.data(), id.size()) + "@" + domain + ">\r\n" +
                        "MIME-Version: 1.0\r\n" +
                        "Content-Type: text/plain; charset=utf-8\r\n" +
                        "Content-Transfer-Encoding: 8bit\r\n" + "Auto-Submitted: auto-generated\r\n\r\n" +
                        body_of(m.text) + ".\r\n";
  smtp.write(message);
  smtp.expect(250);
  try {
    smtp.command("QUIT", 221);
  } catch (const std::exception&) {
    // Delivered already; a relay that hangs up without saying goodbye changes nothing.
  }
}

}  // namespace zps
