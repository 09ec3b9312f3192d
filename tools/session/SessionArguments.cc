/*
 * Turns the program's arguments into a SessionArguments or a one-line error in a single pass. Each
 * argument is either an option, handled where it stands, or a command word, and the first problem
 * found returns at once through failed(). An option that carries a value reads it from "=value" or
 * by consuming the next argument. The checks that need the whole line run after the loop: that a
 * command is present, and that begin-only options go with begin. Because of that, options may come
 * before or after the command.
 */
#include "SessionArguments.h"

#include <charconv>

namespace dravik {

namespace {

// The whole text must be one number in Integer's range. "1.5" stops at the dot, so end falls
// short; "99999999999999999999" gives result_out_of_range; "-1" has no valid digits for an
// unsigned type. Each of these yields nullopt, and from_chars takes no leading '+' or spaces
// either.
template <class Integer>
std::optional<Integer> parseInteger(std::string_view text) {
  Integer value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

ParsedSessionArguments failed(std::string error) { return {std::nullopt, std::move(error)}; }

}  // namespace

ParsedSessionArguments parseSessionArguments(const std::vector<std::string>& arguments) {
  SessionArguments parsed;
  std::optional<SessionCommand> command;
  bool beginOption = false;  // an option that only `begin` takes was given

  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    std::string_view name = argument;
    std::optional<std::string_view> inlineValue;
    // Only long options split at '='. "-h=x" stays whole, misses every name below and is refused
    // as an unknown option.
    if (argument.starts_with("--")) {
      if (auto equals = argument.find('='); equals != std::string_view::npos) {
        name = argument.substr(0, equals);
        inlineValue = argument.substr(equals + 1);
      }
    }
    // The value of an option that takes one, from "=value" or the next argument.
    auto value = [&]() -> std::optional<std::string_view> {
      if (inlineValue) return inlineValue;
      // Consumes the next argument whatever it looks like. "--minutes -5" gives -5, while
      // "--language status" takes status as the language and leaves no command.
      if (i + 1 < arguments.size()) return std::string_view(arguments[++i]);
      return std::nullopt;
    };

    if (name == "--help" || name == "-h") {
      if (inlineValue) return failed("--help takes no value");
      // Returns at once with default arguments, so a language given earlier is dropped and later
      // arguments are never checked.
      return {SessionArguments{}, ""};
    } else if (name == "--language") {
      auto raw = value();
      if (!raw) return failed("--language needs a value: system, zh-Hans or en");
      auto language = appLanguageFromRawValue(*raw);
      if (!language) {
        return failed("unknown language '" + std::string(*raw) + "': use system, zh-Hans or en");
      }
      // A repeated option overwrites the earlier one, so the last value counts.
      parsed.language = *language;
    } else if (name == "--minutes") {
      auto raw = value();
      // A missing value and an unparsable one end in the same message.
      auto minutes = raw ? parseInteger<std::int64_t>(*raw) : std::nullopt;
      if (!minutes) return failed("--minutes needs a whole number of minutes");
      parsed.begin.minutes = *minutes;
      beginOption = true;
    } else if (name == "--renewals") {
      auto raw = value();
      auto renewals = raw ? parseInteger<std::uint64_t>(*raw) : std::nullopt;
      if (!renewals) return failed("--renewals needs a number of renewals (0 or more)");
      parsed.begin.renewals = *renewals;
      beginOption = true;
    } else if (name == "--quiet-renewals") {
      if (inlineValue) return failed("--quiet-renewals takes no value");
      parsed.begin.quietRenewals = true;
      beginOption = true;
    } else if (argument.starts_with("-")) {
      return failed("unknown option '" + std::string(argument) + "'");
    } else {
      std::optional<SessionCommand> named;
      if (argument == "status") named = SessionCommand::status;
      if (argument == "begin") named = SessionCommand::begin;
      if (argument == "end") named = SessionCommand::end;
      if (argument == "remove") named = SessionCommand::remove;
      if (argument == "restore-desktop") named = SessionCommand::restoreDesktop;
      if (argument == "help") named = SessionCommand::help;
      // Unknown words are refused before the duplicate check, so "status sleep" reports the
      // unknown command.
      if (!named) return failed("unknown command '" + std::string(argument) + "'");
      if (command) return failed("only one command at a time");
      command = named;
    }
  }

  if (!command) return failed("no command given");
  // Checked after the loop because a begin option may come before the word begin.
  if (beginOption && *command != SessionCommand::begin) {
    return failed("--minutes, --renewals and --quiet-renewals belong to 'begin'");
  }
  parsed.command = *command;
  return {parsed, ""};
}

std::string_view sessionUsage() {
  // A string literal, so the returned view stays valid for the whole run.
  return "usage: dravik-session [--language system|zh-Hans|en] <command>\n"
         "\n"
         "  status     show whether a closed-lid session runs or a restoration is pending\n"
         "  begin [--minutes N] [--renewals K] [--quiet-renewals]\n"
         "             begin a closed-lid session (with the lid open), renew it every 5 s and\n"
         "             end it on SIGINT/SIGTERM or after K renewals; N = 0 (the default)\n"
         "             means no time limit\n"
         "  end        send the end request on a connection of its own (retries a pending\n"
         "             restoration; leaves another client's session alone)\n"
         "  remove     end any session, restore sleep and refuse new sessions until the\n"
         "             daemon restarts\n"
         "  restore-desktop\n"
         "             give the desktop back the lid actions a session turned off, if a\n"
         "             session that ended uncleanly left them (every command does this first)\n"
         "\n"
         "Exit status: 0 done, 1 refused or failed, 2 bad arguments.\n";
}

}  // namespace dravik
