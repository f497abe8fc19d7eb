#pragma once
// Shared pieces of the updater tests: fixture files, temporary directories, and a real
// HTTPS server on the loopback interface with a certificate made for the test run.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "updates/settings.hh"

namespace zentra::updates::testing {

std::filesystem::path fixture(const std::string& name);
std::string read_text(const std::filesystem::path& path);
std::vector<uint8_t> read_bytes(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);
std::string base64(const std::string& bytes);

// A fresh directory, removed with everything in it at the end of the test.
class ScratchDir {
public:
  explicit ScratchDir(const std::filesystem::path& parent = std::filesystem::temp_directory_path());
  ~ScratchDir();
  const std::filesystem::path& path() const { return m_path; }
  std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
  std::filesystem::path m_path;
};

struct Recorded {
  std::string path;   // without the query
  std::string query;  // without '?'; empty when none
  std::map<std::string, std::string> headers;
};

struct Reply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// A libsoup HTTPS server on 127.0.0.1 with a self-signed certificate. Routes are looked
// up by path; an unknown path answers 404.
class HttpsServer {
public:
  HttpsServer();
  ~HttpsServer();

  std::string origin() const;  // "https://127.0.0.1:<port>"
  std::string ca_file() const { return (m_dir.path() / "cert.pem").string(); }

  void route(const std::string& path, Reply reply);
  // Called on the server's thread before a request to `path` is answered.
  void on_request(const std::string& path, std::function<void()> hook);
  std::vector<Recorded> requests() const;
  size_t count(const std::string& path) const;

  // For the server thread's handler.
  struct State;

private:
  ScratchDir m_dir;
  std::unique_ptr<State> m_state;
  std::thread m_thread;
};

// Settings of a test build: this build's values with the test key, the server's
// certificate and the given temporary-directory candidates.
Settings test_settings(const HttpsServer* server);

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const char* value);  // value nullptr: unset
  ~ScopedEnv();

private:
  std::string m_name;
  std::optional<std::string> m_old;
};

}  // namespace zentra::updates::testing
