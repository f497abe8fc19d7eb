#include "icons.hh"

#include <set>

#include "api_util.hh"

namespace zps {

struct IconFetcher::Impl {
  App& app;
  std::set<std::string> pending;
};

IconFetcher::IconFetcher(App& app) : m(new Impl{app, {}}) {}
IconFetcher::~IconFetcher() = default;

void IconFetcher::want(const std::string& domain) { m->pending.insert(domain); }

static bool valid_domain(const std::string& d) {
  if (d.empty() || d.size() > 253) return false;
  for (char c : d)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
  return true;
}

Response site_icons(App& app, const json& body) {
  json domains = body.value("domains", json());
  if (!domains.is_array()) throw bad_request("The request needs \"domains\" as a list.");
  if (domains.size() > 50) throw bad_request("Ask for at most 50 sites at a time.");
  json icons = json::object();
  for (const json& d : domains) {
    if (!d.is_string() || !valid_domain(d.get<std::string>())) continue;
    std::string domain = d.get<std::string>();
    auto st = app.db->prepare("SELECT icon FROM icons WHERE domain = ?");
    st.bind(1, domain);
    if (st.step()) {
      icons[domain] = st.is_null(0) ? json(nullptr) : json(st.text(0));
    } else if (!app.opts.icon_fetch || !app.icons) {
      // Nothing will ever be fetched: say so, so the app stops asking for a while.
      icons[domain] = nullptr;
    } else {
      app.icons->want(domain);
    }
  }
  return Response::of({{"icons", icons}});
}

}  // namespace zps
