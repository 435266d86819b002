/*
 * Turns command-line mistakes into short messages for a person, each naming what was wrong and
 * pointing to the help of the command involved. answer_command_word looks only at the first word,
 * before any parsing, and handles help requests and unknown command names. report_parse_error runs
 * after the parser has thrown: it uses the sub-command the parser selected to name the command, an
 * unknown option among its leftover words, or a repeatable option given two values.
 * report_usage_error serves checks made after a successful parse. All three word their errors
 * through usage(), which returns status 2, and draw suggestions from did_you_mean.
 */
#include "usage.hpp"

#include <iostream>

#include "suggest.hpp"

namespace quarn_cli {

namespace {

// The filter accepts every sub-command, so this lists all registered names, not only the ones the
// parser met.
std::vector<std::string> command_names(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
        names.push_back(command->get_name());
    }
    return names;
}

// The sub-command being parsed or run; the tool itself when there is none.
const CLI::App& selected_command(const CLI::App& app) {
    // Called without a filter, get_subcommands gives only the sub-commands the parser met; the
    // first of them is taken.
    const auto parsed = app.get_subcommands();
    return parsed.empty() ? app : *parsed.front();
}

std::string full_name(const CLI::App& app, const CLI::App& command) {
    // Compares addresses, not names, so the tool alone gives its own name, while a sub-command
    // "timeline" of a tool "tool" gives "tool timeline".
    return &command == &app ? app.get_name() : app.get_name() + " " + command.get_name();
}

// Spells each option as it is typed: long names with "--", short names with "-". The list is then
// matched against leftover words and offered as suggestions.
std::vector<std::string> option_names(const CLI::App& command) {
    std::vector<std::string> names;
    for (const CLI::Option* option : command.get_options()) {
        for (const auto& name : option->get_lnames()) {
            names.push_back("--" + name);
        }
        for (const auto& name : option->get_snames()) {
            names.push_back("-" + name);
        }
    }
    return names;
}

// A word is an option when it starts with '-' and has a non-digit after it. So "-5" and "-12" are
// taken for negative values, "-x", "--tile" and "-1x" are options, and a lone "-" is neither.
bool is_option_word(std::string_view word) {
    return word.size() > 1 && word.front() == '-' &&
           word.find_first_not_of("0123456789", 1) != std::string_view::npos;
}

// The first word left over by the parser that looks like an option but names
// none of `command`'s; nothing when every leftover is a value.
std::optional<std::string> unknown_option(const CLI::App& command) {
    const std::vector<std::string> known = option_names(command);
    for (const std::string& word : command.remaining()) {
        if (!is_option_word(word)) {
            continue;
        }
        // Cuts at '=' so "--tile=3" is looked up as "--tile". With no '=', find gives npos and the
        // whole word is kept.
        const std::string name = word.substr(0, word.find('='));
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            return name;
        }
    }
    return std::nullopt;
}

// The option and its value where a repeatable option is followed by a second
// value (`--tile 1 2`), which the parser only calls unexpected.
std::optional<std::pair<std::string, std::string>> repeated_value(
    const CLI::App& command, const std::vector<std::string>& args) {
    // Slides a window of three words: an option followed by two non-option words. Starting at 2
    // keeps args[i - 2] in range, and fewer than three words yields nothing. For "--tile 1 2" it
    // reports ("--tile", "1").
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& option = args[i - 2];
        if (!is_option_word(option) || is_option_word(args[i - 1]) || is_option_word(args[i])) {
            continue;
        }
        // An unknown name gives null here. Only a TakeAll option is reported; any other option
        // left with two values falls through to the parser's own message.
        const CLI::Option* known = command.get_option_no_throw(option);
        if (known != nullptr &&
            known->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll) {
            return std::pair{option, args[i - 1]};
        }
    }
    return std::nullopt;
}

// Both lines go to standard error, naming the command whose --help to read.
int usage(const std::string& message, const std::string& help_command) {
    std::cerr << "error: " << message << "\n"
              << "Run '" << help_command << " --help' for usage.\n";
    return 2;
}

}  // namespace

std::optional<int> answer_command_word(const CLI::App& app, const std::vector<std::string>& args) {
    const std::vector<std::string> commands = command_names(app);
    // With no words at all, every command is listed, comma separated: for commands a and b the
    // message ends "a, b".
    if (args.empty()) {
        std::string list;
        for (const auto& name : commands) {
            list += (list.empty() ? "" : ", ") + name;
        }
        return usage("a command is required: " + list, app.get_name());
    }
    const std::string& word = args.front();
    // An empty word or a leading option is left for the parser to judge.
    if (word.empty() || word.front() == '-') {
        return std::nullopt;
    }
    // "help" alone prints the tool's help. "help NAME" prints that sub-command's help with the
    // tool name as its prefix, and any words after NAME are ignored.
    if (word == "help") {
        if (args.size() == 1) {
            std::cout << app.help();
            return 0;
        }
        const std::string& topic = args[1];
        if (std::find(commands.begin(), commands.end(), topic) != commands.end()) {
            // The find above guarantees that topic names a registered sub-command.
            std::cout << app.get_subcommand(topic)->help(app.get_name());
            return 0;
        }
        return usage("unknown command '" + topic + "'." + did_you_mean(topic, commands),
                     app.get_name());
    }
    // A known command word returns nothing, so the caller goes on to parse.
    if (std::find(commands.begin(), commands.end(), word) != commands.end()) {
        return std::nullopt;
    }
    return usage("unknown command '" + word + "'." + did_you_mean(word, commands), app.get_name());
}

int report_parse_error(const CLI::App& app, const CLI::ParseError& error,
                       const std::vector<std::string>& args) {
    // Help and version requests arrive as parse errors; app.exit prints them and gives their
    // status instead of 2.
    if (error.get_name() == "CallForHelp" || error.get_name() == "CallForAllHelp" ||
        error.get_name() == "CallForVersion") {
        return app.exit(error);
    }
    // The unknown-option check runs before the error's kind is looked at, so a stray option is
    // named whatever the parser complained about.
    const CLI::App& command = selected_command(app);
    const std::string name = full_name(app, command);
    if (const auto option = unknown_option(command)) {
        return usage("unknown option '" + *option + "' for '" + name + "'." +
                         did_you_mean(*option, option_names(command)),
                     name);
    }
    // Only for an extras error: "--tile 1 2" becomes "'--tile' takes one value: repeat it for more
    // ('--tile 1 --tile ...')".
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
        if (const auto option = repeated_value(command, args)) {
            return usage("'" + option->first + "' takes one value: repeat it for more ('" +
                             option->first + " " + option->second + " " + option->first + " ...')",
                         name);
        }
    }
    // Any other error keeps the parser's own text.
    return usage(error.what(), name);
}

// The help pointer names the parsed sub-command, or the tool when there was none.
int report_usage_error(const CLI::App& app, std::string_view message) {
    const CLI::App& command = selected_command(app);
    return usage(std::string(message), full_name(app, command));
}

}  // namespace quarn_cli
