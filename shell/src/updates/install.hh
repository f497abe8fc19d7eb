#pragma once
// Installing a verified package: an AppImage is rewritten in place; deb and rpm packages
// go to the system's package tool with administrator rights.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "updates/result.hh"
#include "updates/settings.hh"

namespace zentra::updates {

struct InstallOptions {
  PackageKind kind = PackageKind::none;
  std::filesystem::path appimage;  // the file to replace (APPIMAGE)
  // Where temporary directories may be made, in order; empty means default_temp_candidates().
  std::vector<std::filesystem::path> temp_candidates;
};

// The system's temporary directory, the XDG cache directory, and the AppImage's folder
// (when there is an AppImage).
std::vector<std::filesystem::path> default_temp_candidates(const std::filesystem::path& appimage);

// Installs by package kind: deb and rpm through the privileged install, AppImage and
// none by replacing the AppImage file.
Status install(std::span<const uint8_t> bytes, const InstallOptions& options);

// Replaces `appimage` with `bytes` (a plain AppImage, or a gzip-compressed tar whose
// first ".AppImage" entry is the new file). The new file is written and checked to be an
// AppImage before the old one is touched; on any later failure the old file is put back.
Status install_appimage(std::span<const uint8_t> bytes, const std::filesystem::path& appimage,
                        const std::vector<std::filesystem::path>& temp_candidates);

// An ELF file carrying the AppImage type marker (type 1 or 2).
bool is_appimage(std::span<const uint8_t> bytes);
bool is_deb_package(std::span<const uint8_t> bytes);
bool is_rpm_package(std::span<const uint8_t> bytes);

// Writes `bytes` to a temporary `file_name` and runs `tool option file` as root: pkexec
// first, then sudo -S with a password from zenity or kdialog (written to sudo's standard
// input only), then plain sudo.
Status privileged_install(std::span<const uint8_t> bytes, const std::string& file_name, const std::string& tool,
                          const std::string& option, const std::vector<std::filesystem::path>& temp_candidates);

}  // namespace zentra::updates
