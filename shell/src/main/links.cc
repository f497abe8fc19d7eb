#include "main/links.hh"

#include <future>

#include "window/glib_glue.hh"

namespace zentra {

bool allowed_sign_in(const url::Url& address) {
  if (address.scheme == "https") return true;
  return address.scheme == "http" && (address.host == "localhost" || address.host == "127.0.0.1");
}

std::optional<std::string> link_start(window::App& app, Links& links, const std::string& address) {
  auto parsed = url::parse(address);
  if (!parsed || !allowed_sign_in(*parsed) || parsed->path != "/account/link/") return sign_in_address_invalid;

  auto previous = links.counter.fetch_add(1);
  auto label = "link-" + std::to_string(previous + 1);
  auto target = parsed->href();

  std::promise<std::optional<std::string>> opened;
  auto result = opened.get_future();
  glib::invoke_on_main([&app, &opened, previous, label, target] {
    if (previous >= 1) {
      if (auto* earlier = app.find("link-" + std::to_string(previous))) earlier->close();
    }
    window::WindowOptions options;
    options.label = label;
    options.title = "Sign in to Zentra Pass";
    options.url = target;
    options.width = 480;
    options.height = 720;
    options.min_width = 380;
    options.min_height = 520;
    // Over the vault window it was opened from, not wherever the window manager puts new ones.
    options.parent = "main";
    options.navigation_check = sign_in_navigation_check(app, label);
    opened.set_value(app.open_window(std::move(options)));
  });
  return result.get();
}

window::NavigationCheck sign_in_navigation_check(window::App& app, std::string label) {
  return [&app, label = std::move(label)](const std::string& uri) {
    auto target = url::parse(uri);
    if (!target) return false;
    if (target->scheme == "zentrapass") {
      if (target->host == "link") app.emit("main", "link", target->href());
      // Closed later by the loop, never from inside this check.
      app.close_window(label);
      return false;
    }
    return target->scheme == "https" || target->scheme == "http";
  };
}

}  // namespace zentra
