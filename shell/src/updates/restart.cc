#include "updates/restart.hh"

#include <filesystem>
#include <system_error>

#include <glib.h>

namespace zentra::updates {

std::string current_executable() {
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  constexpr std::string_view deleted = " (deleted)";
  if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
    exe.resize(exe.size() - deleted.size());
  return exe;
}

std::vector<std::string> restart_command(const std::vector<std::string>& argv, const char* appimage) {
  std::vector<std::string> command;
  command.push_back(appimage ? std::string(appimage) : current_executable());
  for (size_t i = 1; i < argv.size(); ++i) command.push_back(argv[i]);
  return command;
}

Status spawn_detached(const std::vector<std::string>& command) {
  if (command.empty() || command[0].empty()) return Error{"there is no program to start"};
  std::vector<char*> args;
  for (const auto& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error))
    return Error{error->message};
  return success();
}

}  // namespace zentra::updates
