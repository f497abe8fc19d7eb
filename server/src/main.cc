// zentra-pass-server: the sync and account server of Zentra Pass, one binary and one SQLite file.
#include <glib.h>
#include <glib/gstdio.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "admin.hh"
#include "app.hh"
#include "http.hh"
#include "api_util.hh"
#include "icons.hh"
#include "mailer.hh"
#include "schema.hh"

using namespace zps;

static void usage(FILE* to) {
  std::fprintf(to,
               "usage: zentra-pass-server [options]\n"
               "       zentra-pass-server [--database DB] admin COMMAND (admin help: admin help)\n"
               "options:\n"
               "  --listen HOST:PORT   address to serve on (default 127.0.0.1:8787)\n"
               "  --database DB        sqlite:PATH, or postgresql://USER@HOST:PORT/NAME (or any libpq\n"
               "                       connection address) for several server processes on one database\n"
               "                       (default sqlite:$XDG_DATA_HOME/zentra-pass-server/server.db)\n"
               "  --data FILE          the same as --database sqlite:FILE\n"
               "  --tls-cert FILE      serve HTTPS with this certificate (PEM)\n"
               "  --tls-key FILE       and this private key (PEM)\n"
               "  --allow-origin ORIGIN  another web origin allowed to call the API (repeatable)\n"
               "  --allow-extension ID   a browser extension allowed to sign in and call the API:\n"
               "                         a Chromium id, or a Firefox installation's UUID (repeatable)\n"
               "  --pages DIR          account pages directory\n"
               "  --web DIR            the app's web documents (for its crypto module)\n"
               "  --no-icon-fetch      never fetch site icons from the sites\n"
               "  --max-connections N  open connections at most (default: from the descriptor limit, up to 4096)\n"
               "  --answer-memory MIB  what the syncs being built or sent may hold together; a sync\n"
               "                       past it is answered 503, to try again (default 64)\n"
               "  --smtp HOST:PORT     send mail through this SMTP relay (STARTTLS whenever it offers it);\n"
               "                       addresses can then be proven, and a proven address joins the\n"
               "                       organization that owns its domain\n"
               "  --mail-from ADDR     the sender of those mails (needed with --smtp)\n"
               "  --public-url URL     the address people reach this server at, for links in mails\n"
               "                       (needed with --smtp), like https://pass.example.com\n"
               "  --smtp-require-tls   send nothing through a relay that does not offer STARTTLS\n"
               "  --smtp-ca FILE       check the relay's certificate against these authorities (PEM)\n"
               "                       instead of the system's\n"
               "test-only options (never in production):\n"
               "  --icon-fetch-allow-loopback  let icon fetches reach 127.0.0.0/8 and ::1\n"
               "  --icon-fetch-test-port PORT  fetch icons over plain http from this port\n"
               "  --auth-hash-test-narrow      hash account keys on one thread, one more waiting\n"
               "  --header-timeout-test SECONDS  wait this long for a request's headers\n"
               "  --proof-lifetime-test SECONDS  mailed proof codes work this long\n"
               "  --read-delay-test MS  every sync waits this long on its reading thread first\n"
               "  --write-delay-test MS  every item save holds its transaction open this long before\n"
               "                        committing (the whole process waits)\n");
}

// A Chromium extension id is 32 letters a to p; Firefox names each installation's pages by a
// UUID. Anything else could put a path or another scheme into an origin.
static std::string extension_origin(const std::string& id) {
  static const std::regex chromium("^[a-p]{32}$");
  static const std::regex firefox("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  if (std::regex_match(id, chromium)) return "chrome-extension://" + id;
  if (std::regex_match(id, firefox)) return "moz-extension://" + id;
  return "";
}

static bool is_dir(const std::string& p) { return g_file_test(p.c_str(), G_FILE_TEST_IS_DIR); }

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    std::fprintf(stderr, "zentra-pass-server: libsodium failed to start\n");
    return 1;
  }
  App app;
  std::vector<std::string> admin;
  bool in_admin = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "zentra-pass-server: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      into = argv[++i];
    };
    if (a == "--listen") value(app.opts.listen);
    else if (a == "--data") {
      value(app.opts.data);
      app.opts.data = "sqlite:" + app.opts.data;
    } else if (a == "--database") value(app.opts.data);
    else if (a == "--tls-cert") value(app.opts.tls_cert);
    else if (a == "--tls-key") value(app.opts.tls_key);
    else if (a == "--pages") value(app.opts.pages_dir);
    else if (a == "--web") value(app.opts.web_dir);
    else if (a == "--allow-origin") {
      std::string o;
      value(o);
      app.opts.allow_origins.push_back(o);
    } else if (a == "--allow-extension") {
      std::string id;
      value(id);
      std::string origin = extension_origin(id);
      if (origin.empty()) {
        std::fprintf(stderr, "zentra-pass-server: --allow-extension: %s is not an extension id\n", id.c_str());
        return 2;
      }
      app.opts.allow_extensions.push_back(id);
      app.opts.allow_origins.push_back(origin);
    } else if (a == "--no-icon-fetch") app.opts.icon_fetch = false;
    else if (a == "--icon-fetch-allow-loopback") app.opts.icon_fetch_allow_loopback = true;
    else if (a == "--auth-hash-test-narrow") app.opts.auth_hash_test_narrow = true;
    else if (a == "--max-connections" || a == "--header-timeout-test" || a == "--proof-lifetime-test" ||
             a == "--answer-memory" || a == "--read-delay-test" || a == "--write-delay-test") {
      std::string n;
      value(n);
      int v = std::atoi(n.c_str());
      if (v <= 0) {
        std::fprintf(stderr, "zentra-pass-server: %s needs a positive number\n", a.c_str());
        return 2;
      }
      if (a == "--max-connections") app.opts.max_connections = v;
      else if (a == "--header-timeout-test") app.opts.header_timeout_s = v;
      else if (a == "--answer-memory") app.opts.answer_memory = size_t(v) << 20;
      else if (a == "--read-delay-test") app.opts.read_delay_test_ms = v;
      else if (a == "--write-delay-test") app.opts.write_delay_test_ms = v;
      else app.opts.proof_lifetime_ms = int64_t(v) * 1000;  // given in seconds
    }
    else if (a == "--smtp") {
      std::string hp;
      value(hp);
      size_t colon = hp.rfind(':');
      int port = colon == std::string::npos ? 0 : std::atoi(hp.c_str() + colon + 1);
      if (colon == std::string::npos || colon == 0 || port <= 0 || port > 65535) {
        std::fprintf(stderr, "zentra-pass-server: --smtp %s: give a host and a port, like localhost:25\n", hp.c_str());
        return 2;
      }
      std::string host = hp.substr(0, colon);
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      app.opts.smtp_host = host;
      app.opts.smtp_port = port;
    }
    else if (a == "--mail-from") value(app.opts.mail_from);
    else if (a == "--public-url") value(app.opts.public_url);
    else if (a == "--smtp-require-tls") app.opts.smtp_require_tls = true;
    else if (a == "--smtp-ca") value(app.opts.smtp_ca);
    else if (a == "--icon-fetch-test-port") {
      std::string p;
      value(p);
      app.opts.icon_fetch_test_port = std::atoi(p.c_str());
      if (app.opts.icon_fetch_test_port <= 0 || app.opts.icon_fetch_test_port > 65535) {
        std::fprintf(stderr, "zentra-pass-server: --icon-fetch-test-port needs a port number\n");
        return 2;
      }
    }
    else if (a == "--help" || a == "-h") return usage(stdout), 0;
    else if (!in_admin && a == "admin") in_admin = true;
    else if (in_admin) admin.push_back(a);
    else {
      std::fprintf(stderr, "zentra-pass-server: unknown argument %s\n", a.c_str());
      usage(stderr);
      return 2;
    }
  }
  if (app.opts.tls_cert.empty() != app.opts.tls_key.empty()) {
    std::fprintf(stderr, "zentra-pass-server: --tls-cert and --tls-key go together\n");
    return 2;
  }
  if (!app.opts.smtp_host.empty()) {
    if (!plausible_email(app.opts.mail_from)) {
      std::fprintf(stderr, "zentra-pass-server: --smtp needs --mail-from with an e-mail address\n");
      return 2;
    }
    // The links in mails lead here; a request's own Host header must never choose where.
    static const std::regex url("^https?://[A-Za-z0-9.-]+(:[0-9]+)?(/[A-Za-z0-9._~/-]*)?$");
    while (!app.opts.public_url.empty() && app.opts.public_url.back() == '/') app.opts.public_url.pop_back();
    if (!std::regex_match(app.opts.public_url, url)) {
      std::fprintf(stderr, "zentra-pass-server: --smtp needs --public-url, like https://pass.example.com\n");
      return 2;
    }
  }
  // The database holds password hashes and token hashes: readable by this user only.
  umask(077);
  if (app.opts.data.empty()) {
    g_autofree char* dir = g_build_filename(g_get_user_data_dir(), "zentra-pass-server", nullptr);
    if (g_mkdir_with_parents(dir, 0700) != 0) {
      std::fprintf(stderr, "zentra-pass-server: cannot create %s: %s\n", dir, std::strerror(errno));
      return 1;
    }
    g_autofree char* file = g_build_filename(dir, "server.db", nullptr);
    app.opts.data = std::string("sqlite:") + file;
  }
  if (app.opts.pages_dir.empty())
    app.opts.pages_dir = is_dir(ZPS_SOURCE_PAGES_DIR) ? ZPS_SOURCE_PAGES_DIR : ZPS_INSTALL_PAGES_DIR;
  if (app.opts.web_dir.empty())
    app.opts.web_dir = is_dir(ZPS_SOURCE_WEB_DIR) ? ZPS_SOURCE_WEB_DIR : ZPS_INSTALL_WEB_DIR;

  // Copying between databases opens both itself.
  if (in_admin && !admin.empty() && admin[0] == "copy") {
    try {
      return run_admin_copy(admin);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zentra-pass-server admin: %s\n", e.what());
      return 1;
    }
  }
  try {
    app.db = open_database(app.opts.data);
    migrate(*app.db);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zentra-pass-server: %s\n", e.what());
    return 1;
  }
  if (in_admin) {
    try {
      return run_admin(*app.db, admin);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zentra-pass-server admin: %s\n", e.what());
      return 1;
    }
  }
  if (app.opts.icon_fetch) app.icons = std::make_unique<IconFetcher>(app);
  if (!app.opts.smtp_host.empty())
    app.mailer = std::make_unique<Mailer>(MailSettings{app.opts.smtp_host, app.opts.smtp_port,
                                                       app.opts.mail_from, app.opts.smtp_require_tls,
                                                       app.opts.smtp_ca});
  return serve(app);
}
