#pragma once
// A small command-line framework with the behaviour users of Go tools know:
// nested subcommands, persistent flags inherited by subcommands, long and
// short flag names, a marked-as-set state per flag (also set when the program
// assigns a value), generated help and usage, and "Error: <text>" followed
// by the usage on standard error for every failure.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/duration.h"
#include "platform/error.h"

namespace tessary::cmdline {

class Flag {
public:
  enum class Kind { Bool, String, Duration };

  Flag(Kind kind, std::string name, std::string shorthand, std::string defaultText, std::string help);

  const std::string& name() const { return name_; }
  const std::string& shorthand() const { return shorthand_; }
  const std::string& help() const { return help_; }
  Kind kind() const { return kind_; }
  // Parses `text` for this flag's type and marks the flag as set.
  Status set(const std::string& text);
  bool changed() const { return changed_; }
  // A required flag that the command line leaves unset fails the command
  // before its pre-run step.
  bool required() const { return required_; }
  void setRequired() { required_ = true; }

  bool boolValue() const { return boolValue_; }
  const std::string& stringValue() const { return stringValue_; }
  // Every text a string flag was set to, in order: a flag given several
  // times (-o json=a.json -o text) keeps them all; stringValue is the last.
  const std::vector<std::string>& stringValues() const { return stringValues_; }
  Duration durationValue() const { return durationValue_; }
  // The value as text ("true", "text", "5m0s").
  std::string valueText() const;
  const std::string& defaultText() const { return defaultText_; }

private:
  Kind kind_;
  std::string name_, shorthand_, defaultText_, help_;
  bool changed_ = false;
  bool required_ = false;
  bool boolValue_ = false;
  std::string stringValue_;
  std::vector<std::string> stringValues_;
  Duration durationValue_{};
};

class FlagSet {
public:
  Flag& addBool(const std::string& name, const std::string& shorthand, bool def, const std::string& help);
  Flag& addString(const std::string& name, const std::string& shorthand, const std::string& def,
                  const std::string& help);
  Flag& addDuration(const std::string& name, const std::string& shorthand, Duration def, const std::string& help);
  Flag* lookup(const std::string& name) const;
  // Marks the flag `name` as required; fails with "no such flag -<name>".
  Status markRequired(const std::string& name);
  Flag* lookupShort(char c) const;
  // Shared so that a binding can observe a flag without keeping it alive.
  const std::vector<std::shared_ptr<Flag>>& flags() const { return flags_; }

private:
  std::vector<std::shared_ptr<Flag>> flags_;
};

// Payload of a failure that ends the command with `code` and prints nothing
// more: the command has said all there is to say (or must say nothing).
struct QuietExit {
  int code = 1;
};

class Command {
public:
  using Args = std::vector<std::string>;
  using RunFn = std::function<Status(Command&, const Args&)>;
  using PreRunFn = std::function<Status(Command&)>;

  std::string use;          // "tessary [path...]": the first word is the name
  std::string shortDesc;
  std::string longDesc;
  std::string example;
  RunFn args;               // argument check; empty accepts anything
  RunFn run;                // empty: the command only shows its help
  PreRunFn persistentPreRun;  // runs before this command and every subcommand

  FlagSet& flags() { return local_; }
  FlagSet& persistentFlags() { return persistent_; }

  // Narrows what this command and its subcommands inherit: only the named
  // persistent flags of its ancestors. The others are left out of their help
  // and refused when given ("flag --token does not apply to \"app version\""),
  // since a flag that is accepted and then ignored misleads. Unset: all.
  void inheritOnly(std::vector<std::string> names);
  // Whether this command takes `flagName`, a persistent flag of an ancestor.
  bool inherits(const std::string& flagName) const;

  Command& addCommand(std::unique_ptr<Command> child);
  const std::vector<std::unique_ptr<Command>>& commands() const { return children_; }
  Command* parent() const { return parent_; }
  std::string name() const;
  std::string commandPath() const;

  // A flag this command accepts: its own, or a persistent flag of an ancestor.
  Flag* flag(const std::string& name) const;

  // The strict look-up the readers of a command's options use: a flag the
  // command does not take (a renamed one) fails with `flag accessed but not
  // defined: <name>` instead of passing for a default.
  Expected<const Flag*> definedFlag(const std::string& name) const;

  // Reads a flag; fails as definedFlag does, and also when the flag has
  // another type. An unset flag reads as its declared default.
  Expected<bool> getBool(const std::string& name) const;
  Expected<std::string> getString(const std::string& name) const;
  Expected<Duration> getDuration(const std::string& name) const;

  std::string usageString() const;
  std::string helpString() const;

  // Framework print: standard error, like the usage and error lines.
  void printErr(const std::string& text) const;

  // The context the running command was executed with.
  const Ctx& context() const { return ctx_; }

  // Parses `argv` (without the program name), runs the chosen command and
  // prints "Error: ..." and the usage on failure. Returns the exit status.
  int execute(const Ctx& ctx, const std::vector<std::string>& argv);

private:
  Command* find(const Args& argv, Args& rest);
  Status parseFlags(const Args& argv, Args& positional);
  // Fails with `required flag(s) "a", "b" not set` naming every required
  // flag of this command left unset, in sorted order.
  Status checkRequiredFlags() const;
  std::vector<const Flag*> localFlagsForUsage() const;
  std::vector<const Flag*> inheritedFlags() const;
  bool runnable() const { return static_cast<bool>(run); }

  // The persistent flag `name` of an ancestor that this command does not
  // take, or nullptr.
  const Flag* refusedInherited(const std::string& name) const;
  const Flag* refusedInheritedShort(char c) const;

  FlagSet local_, persistent_;
  std::optional<std::vector<std::string>> inheritable_;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  Ctx ctx_ = Ctx::Background();
  std::unique_ptr<Flag> helpFlag_;
};

}  // namespace tessary::cmdline
