#include "sign_in_limits.hh"

#include <algorithm>

#include "app.hh"
#include "util.hh"

namespace zps {
namespace {

// Failures older than this are forgotten; a lock-out lasts as long.
constexpr int64_t k_window_ms = 15 * 60 * 1000;

struct Policy {
  int64_t slow_after;  // failures before attempts are spaced out (1 s, 2 s, 4 s, …)
  int64_t lock_at;     // failures that lock the subject out for the window
};
// Someone guessing one account from one place is held back soon; the account as a whole only
// after many failures from many places, so that a stranger's flood does not lock its owner out.
// A client address may be a whole office behind one address, so it gets more room.
constexpr Policy k_account_from_client{3, 6};
constexpr Policy k_account{50, 200};
constexpr Policy k_client{10, 30};

std::string account_subject(const std::string& email) { return "account:" + email; }
std::string pair_subject(const std::string& email, const std::string& client) {
  return "account:" + email + " from:" + client;
}
std::string client_subject(const std::string& client) { return "client:" + client; }

struct Count {
  int64_t failures = 0;
  int64_t last_ms = 0;
};

Count read_count(Db& db, const std::string& subject, int64_t now) {
  auto st = db.prepare("SELECT failures, last_ms FROM sign_in_failures WHERE subject = ?");
  st.bind(1, subject);
  if (!st.step()) return {};
  Count c{st.i64(0), st.i64(1)};
  if (now - c.last_ms > k_window_ms) return {};
  return c;
}

// Milliseconds the subject must still wait, or 0.
int64_t wait_ms(const Count& c, const Policy& p, int64_t now) {
  if (c.failures >= p.lock_at) return std::max<int64_t>(0, c.last_ms + k_window_ms - now);
  if (c.failures >= p.slow_after) {
    int64_t delay = int64_t(1000) << std::min<int64_t>(c.failures - p.slow_after, 10);
    return std::max<int64_t>(0, c.last_ms + delay - now);
  }
  return 0;
}

void bump(Db& db, const std::string& subject, int64_t now) {
  db.prepare(
        "INSERT INTO sign_in_failures(subject, failures, last_ms) VALUES (?1, 1, ?2) "
        "ON CONFLICT(subject) DO UPDATE SET failures = CASE WHEN ?2 - sign_in_failures.last_ms > ?3 "
        "THEN 1 ELSE sign_in_failures.failures + 1 END, last_ms = ?2")
      .bind(1, subject)
      .bind(2, now)
      .bind(3, k_window_ms)
      .run();
}

}  // namespace

void check_sign_in_allowed(Db& db, const std::string& email, const std::string& client) {
  int64_t now = now_ms();
  Count account = email.empty() ? Count{} : read_count(db, account_subject(email), now);
  Count pair = email.empty() ? Count{} : read_count(db, pair_subject(email, client), now);
  Count from = read_count(db, client_subject(client), now);
  int64_t wait = std::max({wait_ms(account, k_account, now), wait_ms(pair, k_account_from_client, now),
                           wait_ms(from, k_client, now)});
  if (wait == 0) return;
  int64_t seconds = (wait + 999) / 1000;
  bool locked = account.failures >= k_account.lock_at || pair.failures >= k_account_from_client.lock_at ||
                from.failures >= k_client.lock_at;
  std::string when = seconds >= 120 ? std::to_string((seconds + 59) / 60) + " minutes"
                                    : std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
  if (locked)
    throw ApiError{429, "locked",
                   "Too many wrong passwords. Signing in is paused for this account or this network; "
                   "try again in " + when + ".",
                   {{"retry_after", seconds}}};
  throw ApiError{429, "slow-down", "Too many wrong passwords in a row. Wait " + when + " and try again.",
                 {{"retry_after", seconds}}};
}

void record_sign_in_failure(Db& db, const std::string& email, const std::string& client) {
  Transaction tx(db);
  int64_t now = now_ms();
  bump(db, account_subject(email), now);
  bump(db, pair_subject(email, client), now);
  if (!client.empty()) bump(db, client_subject(client), now);
  db.prepare("DELETE FROM sign_in_failures WHERE last_ms < ?").bind(1, now - k_window_ms).run();
  tx.commit();
}

void record_client_failure(Db& db, const std::string& client) {
  if (client.empty()) return;
  Transaction tx(db);
  bump(db, client_subject(client), now_ms());
  tx.commit();
}

void clear_sign_in_failures(Db& db, const std::string& email, const std::string& client) {
  db.prepare("DELETE FROM sign_in_failures WHERE subject = ?").bind(1, pair_subject(email, client)).run();
}

}  // namespace zps
