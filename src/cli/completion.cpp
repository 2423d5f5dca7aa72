#include "cli/completion.h"

#include <algorithm>

#include "cli/completion_model.h"
#include "platform/strings.h"
#include "platform/writer.h"

namespace tessary::cli {

using cmdline::Command;
using cmdline::Flag;
using namespace completion;

namespace {

const std::vector<std::string> kShells = {"bash", "zsh", "fish"};

// Fixed vocabularies the framework's flags cannot express, by the command
// that defines the flag. Any other flag completes by its kind and name.
struct KnownValues {
  const char* command;
  const char* flag;
  const char* valueName;
  std::vector<std::string> words;
};
const KnownValues kFlagValues[] = {
    {"tessary", "output", "format", {"text", "json", "yaml", "csv", "sarif", "cyclonedx"}},
    {"tessary", "color", "when", {"auto", "always", "never"}},
    {"tessary version", "output", "format", {"text", "json"}},
    {"tessary report merge", "output", "format", {"text", "json", "yaml", "csv"}},
    {"tessary report merge", "color", "when", {"auto", "always", "never"}},
    {"tessary inventory", "ecosystem", "ecosystem", {"java", "python"}},
};

FlagInfo describeFlag(const Flag& f, const std::string& ownerPath) {
  FlagInfo info{f.name(), f.shorthand(), f.help(), f.kind() != Flag::Kind::Bool, "", {}};
  if (!info.takesValue) return info;
  for (const auto& known : kFlagValues) {
    if (ownerPath == known.command && f.name() == known.flag) {
      info.valueName = known.valueName;
      info.values = {Values::Kind::Words, known.words};
      return info;
    }
  }
  if (f.kind() == Flag::Kind::Duration) {
    info.valueName = "duration";
  } else if (strings::HasSuffix(f.name(), "-file") ||  // the inventory's --output names a file
             (ownerPath == "tessary inventory" && f.name() == "output") ||
             (ownerPath == "tessary" && f.name() == "from-inventory")) {
    info.valueName = "file";
    info.values.kind = Values::Kind::Files;
  } else {
    info.valueName = "value";
  }
  return info;
}

// The positional words from the placeholder of the use line: none without
// one, the listed words for "[a|b|c]", subcommand names for "[command]",
// paths for anything else ("[path...]").
Values describeArgs(const Command& c) {
  auto space = c.use.find(' ');
  if (space == std::string::npos) return {};
  std::string placeholder = strings::TrimSpace(c.use.substr(space + 1));
  for (const char* noise : {"[", "]", "<", ">", "..."}) {
    for (auto at = placeholder.find(noise); at != std::string::npos; at = placeholder.find(noise))
      placeholder.erase(at, std::string(noise).size());
  }
  if (placeholder.find('|') != std::string::npos) return {Values::Kind::Words, strings::Split(placeholder, "|")};
  if (placeholder == "command") return {Values::Kind::Commands, {}};
  return {Values::Kind::Files, {}};
}

void flatten(Command& c, Tree& tree) {
  CommandInfo info;
  info.path = c.commandPath();
  // Own flags first, then those inherited from the nearest ancestor that
  // defines them, as the framework resolves them.
  for (const auto& f : c.flags().flags()) info.flags.push_back(describeFlag(*f, info.path));
  for (Command* owner = &c; owner; owner = owner->parent()) {
    for (const auto& f : owner->persistentFlags().flags()) {
      if (owner != &c && !c.inherits(f->name())) continue;
      bool shadowed = false;
      for (const auto& seen : info.flags) shadowed = shadowed || seen.name == f->name();
      if (!shadowed) info.flags.push_back(describeFlag(*f, owner->commandPath()));
    }
  }
  info.flags.push_back({"help", "h", "help for " + c.name(), false, "", {}});
  for (const auto& child : c.commands()) info.subcommands.push_back({child->name(), child->shortDesc});
  info.args = describeArgs(c);
  tree.push_back(std::move(info));
  for (const auto& child : c.commands()) flatten(*child, tree);
}

}  // namespace

Expected<std::string> CompletionScript(Command& root, const std::string& shell) {
  Tree tree;
  flatten(root, tree);
  if (shell == "bash") return BashScript(tree);
  if (shell == "zsh") return ZshScript(tree);
  if (shell == "fish") return FishScript(tree);
  return Fail("unsupported shell \"" + shell + "\": choose bash, zsh or fish");
}

std::unique_ptr<Command> newCompletionCmd() {
  auto cmd = std::make_unique<Command>();
  cmd->use = "completion [bash|zsh|fish]";
  cmd->shortDesc = "Generate the autocompletion script for the specified shell";
  cmd->longDesc =
      "Generate the autocompletion script for tessary for the specified shell.\n"
      "The Debian package and \"cmake --install\" already put the scripts where the shells look for them;\n"
      "to load completions in the current shell only:\n"
      "\n"
      "  bash:  source <(tessary completion bash)\n"
      "  zsh:   source <(tessary completion zsh)\n"
      "  fish:  tessary completion fish | source";
  cmd->args = [](Command&, const Command::Args& args) -> Status {
    if (args.size() != 1) return Fail("requires exactly 1 argument, the shell: bash, zsh or fish");
    if (std::find(kShells.begin(), kShells.end(), args.front()) == kShells.end())
      return Fail("unsupported shell \"" + args.front() + "\": choose bash, zsh or fish");
    return {};
  };
  // It prints a script, whatever the root's flags say: none applies.
  cmd->inheritOnly({});
  // Completion must work whatever state the user's configuration is in, so
  // the root's pre-run step (which reads it) does not run before it.
  cmd->persistentPreRun = [](Command&) -> Status { return {}; };
  cmd->run = [](Command& self, const Command::Args& args) -> Status {
    Command* root = &self;
    while (root->parent()) root = root->parent();
    TRY_ASSIGN(auto script, CompletionScript(*root, args.front()));
    TRY_STATUS(Stdout().write(script));
    return {};
  };
  return cmd;
}

}  // namespace tessary::cli
