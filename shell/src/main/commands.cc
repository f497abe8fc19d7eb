#include "main/commands.hh"

#include "hello/hello.hh"
#include "main/autostart.hh"
#include "main/update_wiring.hh"
#include "window/glib_glue.hh"
#include "window/opener.hh"
#include "window/save_file.hh"
#include "window/url.hh"

namespace zentra {
namespace {

using window::CommandResult;

// Reads a named argument of the expected JSON type, or says what is wrong.
template <typename T>
std::optional<T> argument(const window::Invocation& call, const char* name, const char* type_name, std::string& error) {
  auto it = call.args.find(name);
  bool right_type = it != call.args.end() && (std::is_same_v<T, bool> ? it->is_boolean() : it->is_string());
  if (!right_type) {
    error = "Command " + call.command + " needs the argument " + name + " as " + type_name + ".";
    return std::nullopt;
  }
  return it->template get<T>();
}

CommandResult from_failure(const std::optional<std::string>& failure) {
  return failure ? CommandResult::failure(*failure) : CommandResult::success();
}

}  // namespace

std::optional<std::string> open_external(const std::string& address) {
  auto parsed = url::parse(address);
  if (!parsed) return "That address isn't valid.";
  if (parsed->scheme != "https" && parsed->scheme != "http") return "Only web addresses open from Zentra Pass.";
  return window::open_with_desktop(parsed->href());
}

bool handle_command(Shell& shell, window::Invocation& call) {
  auto& app = shell.app;
  const auto& name = call.command;
  std::string error;

  if (name == "open_external") {
    auto address = argument<std::string>(call, "url", "text", error);
    call.reply(address ? from_failure(open_external(*address)) : CommandResult::failure(error));
    return true;
  }
  if (name == "link_start") {
    auto address = argument<std::string>(call, "url", "text", error);
    if (!address) {
      call.reply(CommandResult::failure(error));
      return true;
    }
    app.commands().run([&app, &links = shell.links, address = *address, reply = call.reply] {
      reply(from_failure(link_start(app, links, address)));
    });
    return true;
  }
  if (name == "check_for_updates") {
    app.commands().run([&app, reply = call.reply] {
      check_for_updates(app);
      reply(CommandResult::success());
    });
    return true;
  }
  if (name == "clipboard_copy") {
    // The text is a secret: it goes to the clipboard and nowhere else.
    auto text = argument<std::string>(call, "text", "text", error);
    if (!text) {
      call.reply(CommandResult::failure(error));
      return true;
    }
    auto id = shell.clipboard.copy(*text);
    call.reply(id ? CommandResult::success(*id) : CommandResult::failure("The clipboard couldn't be taken."));
    return true;
  }
  if (name == "clipboard_clear") {
    // With an id, only that copy (a timer's own); without, any copy of ours.
    std::optional<std::uint64_t> id;
    if (auto it = call.args.find("id"); it != call.args.end() && !it->is_null()) {
      if (!it->is_number_unsigned()) {
        call.reply(CommandResult::failure("Command clipboard_clear needs the argument id as a copy's number."));
        return true;
      }
      id = it->get<std::uint64_t>();
    }
    call.reply(CommandResult::success(shell.clipboard.clear(id)));
    return true;
  }
  if (name == "restart_page") {
    call.reply(CommandResult::success(window::Json{{"restarted", app.restart_page(call.window_label)}}));
    return true;
  }
  if (name == "autostart_get") {
    call.reply(CommandResult::success(autostart::enabled()));
    return true;
  }
  if (name == "autostart_set") {
    auto on = argument<bool>(call, "enabled", "true or false", error);
    if (!on) {
      call.reply(CommandResult::failure(error));
      return true;
    }
    call.reply(from_failure(autostart::set_enabled(*on)));
    return true;
  }
  if (name == "save_file") {
    // The page gives the bytes and a suggested name; where they go is only
    // ever the person's choice in the save dialog.
    auto data = argument<std::string>(call, "data", "text", error);
    if (!data) {
      call.reply(CommandResult::failure(error));
      return true;
    }
    std::string suggested;
    if (auto it = call.args.find("name"); it != call.args.end() && it->is_string()) suggested = it->get<std::string>();
    std::string title = "Save";
    if (auto it = call.args.find("title"); it != call.args.end() && it->is_string() && it->get<std::string>().size() <= 80)
      title = it->get<std::string>();
    auto* main = app.find("main");
    window::SaveDialog dialog{title, window::offered_file_name(suggested, "Zentra Pass export")};
    window::choose_save_path(main ? main->gtk_window() : nullptr, std::move(dialog),
                             [&app, bytes = std::move(*data), reply = call.reply](std::optional<std::string> path) mutable {
                               if (!path) return reply(CommandResult::success(window::Json{{"saved", false}}));
                               app.blocking().run([path = std::move(*path), bytes = std::move(bytes), reply] {
                                 if (auto failed = window::write_private_file(path, bytes)) {
                                   return reply(CommandResult::failure(*failed));
                                 }
                                 glib::CharPtr base(g_path_get_basename(path.c_str()));
                                 reply(CommandResult::success(window::Json{{"saved", true}, {"name", base.get()}}));
                               });
                             });
    return true;
  }
  if (name == "hello_available") {
    app.blocking().run([reply = call.reply] { reply(CommandResult::success(hello::available())); });
    return true;
  }
  if (name == "hello_sign") {
    auto create = argument<bool>(call, "create", "true or false", error);
    if (!create) {
      call.reply(CommandResult::failure(error));
      return true;
    }
    app.blocking().run([create = *create, reply = call.reply] {
      auto signature = hello::sign(create);
      if (!signature.ok) return reply(CommandResult::failure(signature.error));
      reply(CommandResult::success(signature.bytes));
    });
    return true;
  }
  if (name == "hello_forget") {
    app.blocking().run([reply = call.reply] {
      hello::forget();
      reply(CommandResult::success());
    });
    return true;
  }
  return false;
}

}  // namespace zentra
