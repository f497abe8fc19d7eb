// Mail through the SMTP relay an administrator configured: the only way this server can reach a
// person, used to prove that an address is theirs. Messages are sent one at a time on a thread of
// their own, so a slow relay never holds up the main loop.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace zps {

struct MailSettings {
  std::string host;
  int port = 25;
  std::string from;
  // Refuse to send when the relay does not offer STARTTLS. Without it, STARTTLS is still used
  // whenever offered, and a relay that offers it but fails the TLS check gets nothing.
  bool require_tls = false;
  // Authorities (PEM) to check the relay's certificate against instead of the system's.
  std::string ca_file;
};

class Mailer {
 public:
  explicit Mailer(MailSettings settings);
  ~Mailer();  // finishes the mail being sent (bounded by a time-out) and drops the rest
  Mailer(const Mailer&) = delete;
  Mailer& operator=(const Mailer&) = delete;

  // Queues a plain-text message. `to` must be a checked address (no spaces, line breaks or angle
  // brackets); the subject is ours. False when the queue is full: nothing is sent.
  bool send(const std::string& to, const std::string& subject, const std::string& text);

 private:
  struct Message {
    std::string to, subject, text;
  };
  void run();
  // One SMTP conversation; throws std::runtime_error with the relay's complaint.
  void deliver(const Message& m);

  MailSettings m_settings;
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<Message> m_queue;
  bool m_stopping = false;
  std::thread m_thread;
};

}  // namespace zps
