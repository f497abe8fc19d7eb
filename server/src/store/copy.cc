// zentra-pass-server admin copy --from DB --to DB: moves a whole server to another database, so that
// every device keeps its sign-in and its sync cursor.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "../admin.hh"
#include "../schema.hh"
#include "db.hh"

namespace zps {
namespace {

// Parents before the rows that refer to them. Tables added later and missing here are copied
// after these, in name order.
const std::vector<std::string> k_order = {
    "organizations", "org_domains", "users",  "identities", "link_codes",       "devices",
    "vaults",        "members",     "items",  "icons",      "sign_in_failures", "org_invitations"};

std::vector<std::string> tables_of(Db& db) {
  auto st = db.prepare(db.dialect() == Dialect::sqlite
                           ? "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite%' "
                             "ORDER BY name"
                           : "SELECT table_name FROM information_schema.tables WHERE table_schema = "
                             "current_schema() AND table_type = 'BASE TABLE' ORDER BY table_name");
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.text(0));
  return out;
}

std::vector<std::string> columns_of(Db& db, const std::string& table) {
  std::vector<std::string> out;
  if (db.dialect() == Dialect::sqlite) {
    auto st = db.prepare("SELECT name FROM pragma_table_info(?) ORDER BY cid");
    st.bind(1, table);
    while (st.step()) out.push_back(st.text(0));
  } else {
    auto st = db.prepare(
        "SELECT column_name FROM information_schema.columns WHERE table_schema = current_schema() "
        "AND table_name = ? ORDER BY ordinal_position");
    st.bind(1, table);
    while (st.step()) out.push_back(st.text(0));
  }
  return out;
}

// Names come from the database's own catalog, never from the command line; quoted all the same.
std::string quoted(const std::string& name) { return "\"" + name + "\""; }

}  // namespace

int run_admin_copy(const std::vector<std::string>& a) {
  std::string from, to;
  for (size_t i = 1; i < a.size(); i++) {
    if (a[i] == "--from" && i + 1 < a.size()) from = a[++i];
    else if (a[i] == "--to" && i + 1 < a.size()) to = a[++i];
    else from.clear(), to.clear(), i = a.size();
  }
  if (from.empty() || to.empty()) {
    std::fprintf(stderr, "usage: zentra-pass-server admin copy --from DB --to DB\n"
                         "  DB: sqlite:PATH or postgresql://…\n");
    return 2;
  }
  auto src = open_database(from);
  auto dst = open_database(to);
  migrate(*src);
  migrate(*dst);

  std::vector<std::string> tables;
  auto present = tables_of(*dst);
  auto has = [&](const std::string& t) {
    for (auto& p : present)
      if (p == t) return true;
    return false;
  };
  for (auto& t : k_order)
    if (has(t)) tables.push_back(t);
  for (auto& t : present) {
    bool listed = t == "counters" || t == "schema_version";
    for (auto& k : k_order) listed = listed || k == t;
    if (!listed) tables.push_back(t);
  }

  ReadTransaction snapshot(*src);
  Transaction tx(*dst);
  for (auto& t : tables) {
    auto st = dst->prepare("SELECT 1 FROM " + quoted(t) + " LIMIT 1");
    if (st.step()) {
      std::fprintf(stderr, "zentra-pass-server admin copy: %s is not empty (table %s has rows); "
                           "copy only into a new database\n", dst->describe().c_str(), t.c_str());
      return 1;
    }
  }
  {
    auto st = dst->prepare("SELECT 1 FROM counters WHERE value <> 0");
    if (st.step()) {
      std::fprintf(stderr, "zentra-pass-server admin copy: %s is not empty (its cursors moved); "
                           "copy only into a new database\n", dst->describe().c_str());
      return 1;
    }
  }

  for (auto& t : tables) {
    auto cols = columns_of(*dst, t);
    std::string list, marks;
    for (size_t i = 0; i < cols.size(); i++) {
      list += (i ? ", " : "") + quoted(cols[i]);
      marks += (i ? ", ?" : "?");
    }
    // Members keep the order they joined in (SQLite's implicit row id, a column on PostgreSQL).
    auto read = src->prepare("SELECT " + list + " FROM " + quoted(t) + (t == "members" ? " ORDER BY rowid" : ""));
    std::string insert = "INSERT INTO " + quoted(t) + "(" + list + ") VALUES (" + marks + ")";
    int64_t rows = 0;
    while (read.step()) {
      auto w = dst->prepare(insert);
      for (int c = 0; c < int(cols.size()); c++) {
        if (read.is_null(c)) w.bind(c + 1, nullptr);
        else w.bind(c + 1, read.text(c));
      }
      w.run();
      rows++;
    }
    std::printf("%s: %lld rows\n", t.c_str(), static_cast<long long>(rows));
  }
  // Each database moves its own change stamps up (see Db::change_stamp); that is set below.
  auto counters = src->prepare("SELECT name, value FROM counters WHERE name <> 'xid_offset'");
  while (counters.step()) {
    std::string name = counters.text(0);
    int64_t value = counters.i64(1);
    dst->prepare("UPDATE counters SET value = ? WHERE name = ?").bind(1, value).bind(2, name).run();
    if (dst->changes() == 0)
      dst->prepare("INSERT INTO counters(name, value) VALUES (?, ?)").bind(1, name).bind(2, value).run();
  }
  // Every device's cursor came from the old database, and rows came with their stamps: what is
  // written from now on is stamped above all of them, so each device's next incremental sync
  // brings it. (The old database's cursor can be above its stamps, and on PostgreSQL some stamps
  // above its cursor.)
  int64_t floor = src->sync_cursor();
  for (const char* sql : {"SELECT MAX(seq) FROM items", "SELECT MAX(granted_seq) FROM members"}) {
    auto st = dst->prepare(sql);
    if (st.step()) floor = std::max(floor, st.i64(0));
  }
  dst->raise_stamps_above(floor);
  if (dst->dialect() == Dialect::postgres)
    dst->exec("SELECT setval(pg_get_serial_sequence('members', 'rowid'), "
              "COALESCE((SELECT MAX(rowid) FROM members), 0) + 1, false)");
  tx.commit();
  std::printf("copied %s to %s\n", src->describe().c_str(), dst->describe().c_str());
  return 0;
}

}  // namespace zps
