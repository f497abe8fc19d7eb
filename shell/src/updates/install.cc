#include "updates/install.hh"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zentra::updates {
namespace fs = std::filesystem;
namespace {

std::string system_error(const std::string& context, int err) { return context + ": " + std::strerror(err); }

// A directory made with mkdtemp and removed, with everything in it, when the owner goes.
class TempDir {
public:
  static Result<TempDir> make_in(const fs::path& parent) {
    std::string pattern = (parent / "zentra-update-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return Error{system_error("cannot create a temporary directory in " + parent.string(), errno)};
    return TempDir(pattern);
  }
  TempDir(TempDir&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    if (!m_path.empty()) {
      std::error_code ignored;
      fs::remove_all(m_path, ignored);
    }
  }
  const fs::path& path() const { return m_path; }
  // Leaves the directory on disk, for a backup that could not be put back.
  void keep() { m_path.clear(); }

private:
  explicit TempDir(fs::path path) : m_path(std::move(path)) {}
  fs::path m_path;
};

Status write_fd(int fd, const void* data, size_t size, const fs::path& path) {
  auto p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{system_error("cannot write " + path.string(), errno)};
    p += n;
    size -= static_cast<size_t>(n);
  }
  return success();
}

class Fd {
public:
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int get() const { return m_fd; }
  // close() reports late write errors (full disk on some file systems).
  int close() { return ::close(std::exchange(m_fd, -1)); }

private:
  int m_fd;
};

Status write_new_file(const fs::path& path, std::span<const uint8_t> bytes, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Error{system_error("cannot create " + path.string(), errno)};
  if (auto ok = write_fd(fd.get(), bytes.data(), bytes.size(), path); !ok) return ok;
  if (::fchmod(fd.get(), mode) != 0) return Error{system_error("cannot set the permissions of " + path.string(), errno)};
  if (fd.close() != 0) return Error{system_error("cannot write " + path.string(), errno)};
  return success();
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The first entry named *.AppImage of a gzip-compressed tar, written to `target`.
Status unpack_appimage(std::span<const uint8_t> bytes, const fs::path& target) {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return Error{std::string("cannot read the update archive: ") + archive_error_string(a.get())};
  archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return Error{"binary for the current target not found in the archive"};
    if (r < ARCHIVE_WARN) return Error{std::string("cannot read the update archive: ") + archive_error_string(a.get())};
    const char* name = archive_entry_pathname(entry);
    if (archive_entry_filetype(entry) == AE_IFREG && name && fs::path(name).filename().extension() == ".AppImage")
      break;
  }
  Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Error{system_error("cannot create " + target.string(), errno)};
  const void* block;
  size_t size;
  la_int64_t offset;
  la_int64_t written = 0;
  while (true) {
    int r = archive_read_data_block(a.get(), &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Error{std::string("cannot unpack the update archive: ") + archive_error_string(a.get())};
    if (offset > written) {  // a sparse entry: leave the hole
      if (::lseek(fd.get(), offset, SEEK_SET) < 0) return Error{system_error("cannot write " + target.string(), errno)};
      if (::ftruncate(fd.get(), offset) != 0) return Error{system_error("cannot write " + target.string(), errno)};
    }
    if (auto ok = write_fd(fd.get(), block, size, target); !ok) return ok;
    written = offset + static_cast<la_int64_t>(size);
  }
  if (::ftruncate(fd.get(), archive_entry_size(entry)) != 0) return Error{system_error("cannot write " + target.string(), errno)};
  if (::fchmod(fd.get(), archive_entry_perm(entry) & 0777) != 0)
    return Error{system_error("cannot set the permissions of " + target.string(), errno)};
  if (fd.close() != 0) return Error{system_error("cannot write " + target.string(), errno)};
  return success();
}

bool starts_with(std::span<const uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

// ---- running the privileged tools -------------------------------------------------

// A buffer wiped before it is freed; holds the password.
class Secret {
public:
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  // Wipes the whole allocation, not just the current length.
  ~Secret() { sodium_memzero(m_text.data(), m_text.capacity()); }
  std::string& text() { return m_text; }

private:
  std::string m_text;
};

struct RunResult {
  bool succeeded = false;
  std::optional<std::string> output;  // standard output, when asked for
};

// Runs argv (found on PATH) without a shell. `input` goes to standard input; otherwise
// the child reads /dev/null. Fails only when the program cannot be started.
Result<RunResult> run(const std::vector<std::string>& argv, std::string* input, bool capture_output) {
  std::vector<const char*> args;
  for (const auto& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  int flags = G_SUBPROCESS_FLAGS_NONE;
  if (input) flags |= G_SUBPROCESS_FLAGS_STDIN_PIPE;
  if (capture_output) flags |= G_SUBPROCESS_FLAGS_STDOUT_PIPE;

  g_autoptr(GError) error = nullptr;
  g_autoptr(GSubprocess) process = g_subprocess_newv(args.data(), static_cast<GSubprocessFlags>(flags), &error);
  if (!process) return Error{error->message};

  // The password buffer stays ours so it can be wiped; GBytes only borrows it.
  g_autoptr(GBytes) stdin_bytes = input ? g_bytes_new_static(input->data(), input->size()) : nullptr;
  g_autoptr(GBytes) stdout_bytes = nullptr;
  if (!g_subprocess_communicate(process, stdin_bytes, nullptr, capture_output ? &stdout_bytes : nullptr, nullptr, &error)) {
    // The child may have exited without reading its input; its status still counts.
    g_clear_error(&error);
    g_subprocess_wait(process, nullptr, nullptr);
  }
  RunResult result;
  result.succeeded = g_subprocess_get_if_exited(process) && g_subprocess_get_exit_status(process) == 0;
  if (capture_output) {
    size_t size = 0;
    const char* data = stdout_bytes ? static_cast<const char*>(g_bytes_get_data(stdout_bytes, &size)) : nullptr;
    result.output = std::string(data ? data : "", size);
    if (data) sodium_memzero(const_cast<char*>(data), size);
  }
  return result;
}

// Trims in place, so the password is never copied into a buffer nobody wipes.
void trim_in_place(std::string& s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t end = s.size();
  while (end > 0 && space(s[end - 1])) --end;
  size_t start = 0;
  while (start < end && space(s[start])) ++start;
  std::memmove(s.data(), s.data() + start, end - start);
  sodium_memzero(s.data() + (end - start), s.size() - (end - start));
  s.resize(end - start);
}

constexpr const char* prompt_title = "Authentication Required";
constexpr const char* prompt_text = "Enter your password to install the update:";

// The person's password from zenity, else kdialog; nullopt when both fail or are cancelled.
bool ask_password(Secret& password) {
  const std::vector<std::vector<std::string>> prompts = {
      {"zenity", "--password", std::string("--title=") + prompt_title, std::string("--text=") + prompt_text},
      {"kdialog", "--password", prompt_text},
  };
  for (const auto& argv : prompts) {
    auto r = run(argv, nullptr, true);
    if (!r) continue;
    Secret output;
    output.text().swap(*r->output);
    if (r->succeeded) {
      password.text().swap(output.text());
      trim_in_place(password.text());
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<fs::path> default_temp_candidates(const fs::path& appimage) {
  std::vector<fs::path> out;
  out.emplace_back(g_get_tmp_dir());
  if (const char* cache = g_get_user_cache_dir(); cache && *cache) out.emplace_back(cache);
  if (!appimage.empty()) out.push_back(appimage.parent_path().empty() ? fs::path(".") : appimage.parent_path());
  return out;
}

bool is_appimage(std::span<const uint8_t> bytes) {
  // An ELF file whose identification padding carries "AI" and the AppImage type (1 or 2),
  // as the AppImage runtime writes it.
  return bytes.size() >= 11 && starts_with(bytes, "\x7f" "ELF") && bytes[8] == 'A' && bytes[9] == 'I' &&
         (bytes[10] == 1 || bytes[10] == 2);
}

Status install_appimage(std::span<const uint8_t> bytes, const fs::path& appimage,
                        const std::vector<fs::path>& temp_candidates) {
  if (appimage.empty()) return Error{"there is no AppImage file to replace (APPIMAGE is not set)"};
  struct stat target {};
  if (::stat(appimage.c_str(), &target) != 0) return Error{system_error("cannot read " + appimage.string(), errno)};
  bool archive = bytes.size() >= 3 && bytes[0] == 0x1f && bytes[1] == 0x8b && bytes[2] == 0x08;
  // Whatever arrives was signed, but only an AppImage may take the AppImage's place.
  if (!archive && !is_appimage(bytes)) return Error{"the update is not an AppImage"};

  // The new file is made beside a backup of the old one and both moves are renames, so
  // the temporary directory must be on the AppImage's file system. A candidate that
  // cannot be used at all (say, a cache directory that does not exist yet) must not stop
  // the search before the AppImage's own folder is tried.
  std::optional<TempDir> dir;
  std::optional<std::string> first_error;
  bool made_any = false;
  for (const auto& candidate : temp_candidates) {
    auto made = TempDir::make_in(candidate);
    if (!made) {
      if (!first_error) first_error = made.error();
      continue;
    }
    made_any = true;
    struct stat st {};
    if (::stat(made->path().c_str(), &st) == 0 && st.st_dev == target.st_dev) {
      dir.emplace(std::move(made.value()));
      break;
    }
  }
  if (!dir) {
    if (!made_any && first_error) return Error{*first_error};
    return Error{"temp directory is not on the same mount point as the AppImage"};
  }
  if (::chmod(dir->path().c_str(), 0700) != 0)
    return Error{system_error("cannot protect " + dir->path().string(), errno)};

  // The new program is complete and checked before the old file is touched.
  fs::path fresh = dir->path() / "new_app.AppImage";
  if (archive) {
    if (auto ok = unpack_appimage(bytes, fresh); !ok) return ok;
    std::vector<uint8_t> head(11);
    Fd fd(::open(fresh.c_str(), O_RDONLY | O_CLOEXEC));
    ssize_t n = fd.get() < 0 ? -1 : ::read(fd.get(), head.data(), head.size());
    if (n != static_cast<ssize_t>(head.size()) || !is_appimage(head)) return Error{"the update is not an AppImage"};
  } else if (auto ok = write_new_file(fresh, bytes, target.st_mode & 07777); !ok) {
    return ok;
  }

  fs::path backup = dir->path() / "current_app.AppImage";
  if (::rename(appimage.c_str(), backup.c_str()) != 0)
    return Error{system_error("cannot move " + appimage.string() + " aside", errno)};
  if (::rename(fresh.c_str(), appimage.c_str()) == 0) return success();

  Status written = Error{system_error("cannot write " + appimage.string(), errno)};
  if (::rename(backup.c_str(), appimage.c_str()) != 0) {
    // Never delete the only copy of the program the person has.
    int err = errno;
    dir->keep();
    return Error{written.error() + "; the previous version could not be put back (" + std::strerror(err) +
                 ") and is kept at " + backup.string()};
  }
  return written;
}

bool is_deb_package(std::span<const uint8_t> bytes) {
  // An ar archive whose first member is "debian-binary".
  return starts_with(bytes, "!<arch>\ndebian-binary");
}

bool is_rpm_package(std::span<const uint8_t> bytes) {
  return bytes.size() >= 97 && starts_with(bytes, "\xED\xAB\xEE\xDB");
}

Status privileged_install(std::span<const uint8_t> bytes, const std::string& file_name, const std::string& tool,
                          const std::string& option, const std::vector<fs::path>& temp_candidates) {
  std::optional<TempDir> dir;
  for (const auto& candidate : temp_candidates) {
    if (auto made = TempDir::make_in(candidate)) {
      dir.emplace(std::move(made.value()));
      break;
    }
  }
  if (!dir) return Error{"failed to create temporary directory"};
  fs::path file = dir->path() / file_name;
  if (auto ok = write_new_file(file, bytes, 0644); !ok) return ok;

  auto pkexec = run({"pkexec", tool, option, file.string()}, nullptr, false);
  // A desktop without pkexec still has the password prompts and sudo to try.
  if (pkexec && pkexec->succeeded) return success();

  Secret password;
  if (ask_password(password)) {
    if (password.text().capacity() == password.text().size()) {
      // Grow into a buffer we own, so the old one can be wiped rather than freed as is.
      Secret bigger;
      bigger.text().reserve(password.text().size() + 1);
      bigger.text() = password.text();
      password.text().swap(bigger.text());
    }
    password.text().push_back('\n');
    auto sudo = run({"sudo", "-S", tool, option, file.string()}, &password.text(), false);
    if (sudo && sudo->succeeded) return success();
  }
  auto sudo = run({"sudo", tool, option, file.string()}, nullptr, false);
  if (!sudo) return Error{sudo.error()};
  if (!sudo->succeeded) return Error{"Failed to install package"};
  return success();
}

Status install(std::span<const uint8_t> bytes, const InstallOptions& options) {
  auto candidates = options.temp_candidates.empty() ? default_temp_candidates(options.appimage) : options.temp_candidates;
  switch (options.kind) {
    case PackageKind::deb:
      if (!is_deb_package(bytes)) {
        std::fputs("[updates] update is not a valid deb package\n", stderr);
        return Error{"invalid updater binary format"};
      }
      return privileged_install(bytes, "package.deb", "dpkg", "-i", candidates);
    case PackageKind::rpm:
      if (!is_rpm_package(bytes)) return Error{"invalid updater binary format"};
      return privileged_install(bytes, "package.rpm", "rpm", "-U", candidates);
    case PackageKind::appimage:
    case PackageKind::none:
      break;
  }
  return install_appimage(bytes, options.appimage, candidates);
}

}  // namespace zentra::updates
