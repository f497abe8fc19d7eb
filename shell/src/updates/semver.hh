#pragma once
// Semantic versions (SemVer 2.0.0): parsing, text form and precedence.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "updates/result.hh"

namespace zentra::updates {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, in order
  std::vector<std::string> build;  // build metadata identifiers, in order

  // Strict SemVer 2.0.0: no leading "v", no leading zeros in numeric parts, no empty
  // identifiers, no white space.
  static Result<Version> parse(std::string_view text);
  std::string str() const;

  // Identical in every part, build metadata included. This is not precedence:
  // 1.0.0+a and 1.0.0+b have the same precedence but are different releases.
  friend bool operator==(const Version&, const Version&) = default;
};

// SemVer precedence; build metadata is ignored.
std::strong_ordering compare_precedence(const Version& a, const Version& b);

// `text` without any leading 'v' characters.
std::string_view strip_leading_v(std::string_view text) noexcept;

}  // namespace zentra::updates
