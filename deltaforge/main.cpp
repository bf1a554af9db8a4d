// deltaforge: the command line. Parses the arguments, maps every outcome to the exit status
// (0 done, 1 the operation failed, 2 usage error) and hands the three paths to an operation.

#include <CLI/CLI.hpp>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "messages.hpp"
#include "operations.hpp"
#include "platform/console.hpp"
#include "platform/memory.hpp"

namespace {

namespace msg = deltaforge::messages;

constexpr int USAGE_ERROR_STATUS = 2;

using Paths = std::array<std::string, 3>;

// The parser's help layout, minus the value-type and "required" badges it would put after
// each positional: every argument here is a required path, and the badges are English.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* option) const override {
    return option->get_positional() ? std::string() : CLI::Formatter::make_option_opts(option);
  }
};

std::string text(std::string_view view) { return std::string(view); }

void add_command(CLI::App& app, std::string_view name, std::string_view help,
                 const std::array<std::string_view, 3>& argument_names,
                 const std::array<std::string_view, 3>& argument_helps, Paths& paths) {
  CLI::App* command = app.add_subcommand(text(name), text(help));
  command->group(text(msg::COMMAND_SELECTOR_HELP));
  // Made again so that it takes the parent's heading for options.
  command->set_help_flag(text(msg::HELP_FLAG), text(msg::HELP_FLAG_HELP));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    command->add_option(text(argument_names[i]), paths[i], text(argument_helps[i]))->required();
  }
}

std::string joined(const std::vector<std::string>& words) {
  std::string list;
  for (const auto& word : words) list += (list.empty() ? "" : " ") + word;
  return list;
}

// The error line for a usage error, in the user's language. `command` is the selected
// command, if the parser got that far.
std::string usage_error_line(const CLI::App& app, const CLI::App* command,
                             const CLI::ParseError& error) {
  const std::vector<std::string> unexpected = app.remaining(true);
  if (command == nullptr) {
    if (unexpected.empty()) return text(msg::COMMAND_REQUIRED);
    if (!unexpected.front().starts_with('-')) {
      return msg::with_value(msg::UNKNOWN_COMMAND, unexpected.front());
    }
  }
  if (!unexpected.empty()) return msg::with_value(msg::EXTRA_ARGUMENTS, joined(unexpected));
  if (command != nullptr) {
    std::vector<std::string> missing;
    for (const CLI::Option* option : command->get_options()) {
      if (option->get_positional() && option->count() == 0) missing.push_back(option->get_name());
    }
    if (!missing.empty()) return msg::with_value(msg::MISSING_ARGUMENTS, joined(missing));
  }
  return msg::with_value(msg::USAGE_ERROR, error.what());
}

int run(const std::vector<std::string>& arguments) {
  CLI::App app{text(msg::PROGRAM_DESCRIPTION), text(msg::PROGRAM_NAME)};
  auto formatter = std::make_shared<HelpFormatter>();
  formatter->label("Usage", text(msg::USAGE_LABEL));
  formatter->label("OPTIONS", text(msg::OPTIONS_LABEL));
  formatter->label("SUBCOMMAND", text(msg::COMMAND_LABEL));
  formatter->label("Positionals", text(msg::ARGUMENTS_LABEL));
  app.formatter(formatter);
  app.option_defaults()->group(text(msg::OPTIONS_LABEL));
  app.set_help_flag(text(msg::HELP_FLAG), text(msg::HELP_FLAG_HELP));
  app.require_subcommand(1);

  Paths create_paths;
  Paths apply_paths;
  add_command(app, msg::CREATE_COMMAND, msg::CREATE_HELP,
              {msg::OLD_FILE_ARGUMENT, msg::NEW_FILE_ARGUMENT, msg::PATCH_FILE_ARGUMENT},
              {msg::OLD_FILE_HELP, msg::NEW_FILE_HELP, msg::PATCH_FILE_TO_CREATE_HELP},
              create_paths);
  add_command(app, msg::APPLY_COMMAND, msg::APPLY_HELP,
              {msg::OLD_FILE_ARGUMENT, msg::PATCH_FILE_ARGUMENT, msg::OUTPUT_FILE_ARGUMENT},
              {msg::OLD_FILE_HELP, msg::PATCH_FILE_TO_APPLY_HELP, msg::OUTPUT_FILE_HELP},
              apply_paths);

  // The parser takes the arguments after the program name, last first.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  if (!reversed.empty()) reversed.pop_back();
  try {
    app.parse(std::move(reversed));
  } catch (const CLI::CallForHelp&) {
    platform::write_stdout(app.help());  // the selected command's help, if one was named
    return 0;
  } catch (const CLI::ParseError& error) {
    const auto selected = app.get_subcommands();
    const CLI::App* command = selected.empty() ? nullptr : selected.front();
    const std::string name = command == nullptr
                                 ? text(msg::PROGRAM_NAME)
                                 : text(msg::PROGRAM_NAME) + " " + command->get_name();
    platform::write_stderr(formatter->make_usage(command == nullptr ? &app : command, name) +
                           usage_error_line(app, command, error) + "\n");
    return USAGE_ERROR_STATUS;
  }

  const std::string command = app.get_subcommands().front()->get_name();
  if (command == msg::CREATE_COMMAND) {
    return deltaforge::run_create(create_paths[0], create_paths[1], create_paths[2]);
  }
  return deltaforge::run_apply(apply_paths[0], apply_paths[1], apply_paths[2]);
}

}  // namespace

int main(int argc, char** argv) {
  platform::return_large_blocks_promptly();
  return run(platform::utf8_arguments(argc, argv));
}
