#pragma once
// What the completion scripts know of the command tree, and the writers that
// turn it into a script for each shell. Internal to the completion command.

#include <string>
#include <vector>

namespace tessary::cli::completion {

// What a flag's value or a command's positional words complete to.
struct Values {
  enum class Kind { Nothing, Files, Words, Commands };
  Kind kind = Kind::Nothing;
  std::vector<std::string> words;  // for Words
};

struct FlagInfo {
  std::string name;       // long name without dashes
  std::string shorthand;  // one letter, or empty
  std::string help;
  bool takesValue = false;
  std::string valueName;  // "file", "duration", "value": what the shell shows while a value is typed
  Values values;
};

struct SubcommandInfo {
  std::string name;
  std::string shortDesc;
};

struct CommandInfo {
  std::string path;  // "tessary", "tessary version"
  std::vector<FlagInfo> flags;  // every flag the command accepts, inherited ones and -h/--help included
  std::vector<SubcommandInfo> subcommands;
  Values args;  // positional words; Commands means "a path of subcommands", as for `help`
};

// The tree flattened depth first, the root first.
using Tree = std::vector<CommandInfo>;

std::string BashScript(const Tree& tree);
std::string ZshScript(const Tree& tree);
std::string FishScript(const Tree& tree);

// `text` inside single quotes for POSIX shells and zsh.
std::string ShellQuote(const std::string& text);

}  // namespace tessary::cli::completion
