#pragma once
// A value or the plain-English sentence that explains why there is none. The updater's
// failures all end up as one text in a log line or a dialog, so the error is just that text.

#include <string>
#include <utility>
#include <variant>

namespace zentra::updates {

struct Error {
  std::string message;
};

template <class T>
class [[nodiscard]] Result {
public:
  Result(T value) : m_value(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : m_value(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return m_value.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(m_value); }
  const T& value() const& { return std::get<0>(m_value); }
  T&& value() && { return std::get<0>(std::move(m_value)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(m_value).message; }

private:
  std::variant<T, Error> m_value;
};

using Status = Result<std::monostate>;
inline Status success() { return std::monostate{}; }

}  // namespace zentra::updates
