// Site icons: answered from the database; unknown sites fetched in the background.
#pragma once

#include "app.hh"

namespace zps {

class IconFetcher {
 public:
  explicit IconFetcher(App& app);
  ~IconFetcher();
  // Starts fetching a site's icon unless it is being fetched already.
  void want(const std::string& domain);

  struct Impl;

 private:
  std::unique_ptr<Impl> m;
};

Response site_icons(App& app, const json& body);

// Whether a fetch may connect to this address: public unicast only (loopback too when the test-only
// switch allows it).
bool icon_address_allowed(GInetAddress* addr, bool allow_loopback);

}  // namespace zps
