#pragma once
// Sign-in windows: which addresses may open one, the numbered windows, and
// the check that catches the account service's return to the app.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "window/app.hh"
#include "window/url.hh"

namespace zentra {

// Counts the sign-in windows started in this run; labels are never reused.
struct Links {
  std::atomic<std::uint64_t> counter{0};
};

inline constexpr const char* sign_in_address_invalid = "That sign-in address isn't valid.";

// https anywhere; plain http only to this computer.
bool allowed_sign_in(const url::Url& address);

// The "link_start" command. Runs off the main thread; returns once the window
// exists. Nothing on success, else the failure text.
std::optional<std::string> link_start(window::App& app, Links& links, const std::string& address);

// The navigation check of the sign-in window labelled `label`.
window::NavigationCheck sign_in_navigation_check(window::App& app, std::string label);

}  // namespace zentra
