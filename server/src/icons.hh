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

 private:
  struct Impl;
  std::unique_ptr<Impl> m;
};

Response site_icons(App& app, const json& body);

}  // namespace zps
