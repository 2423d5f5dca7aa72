#include "cli/completion_model.h"
#include "platform/strings.h"
#include "platform/gcc_string_warnings.h"

namespace tessary::cli::completion {
namespace {

// zsh function names allow neither blanks nor dashes.
std::string functionName(const std::string& path) {
  std::string out = "_" + path;
  for (char& c : out)
    if (c == ' ' || c == '-') c = '_';
  return out;
}

// A closing bracket would end an _arguments description early.
std::string description(const std::string& help) {
  std::string out;
  for (char c : help) {
    if (c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string valueAction(const Values& v) {
  switch (v.kind) {
    case Values::Kind::Files:
      return "_files";
    case Values::Kind::Words:
      return "(" + strings::Join(v.words, " ") + ")";
    case Values::Kind::Nothing:
    case Values::Kind::Commands:
      break;
  }
  return " ";  // a message alone: free text, nothing to offer
}

// One _arguments specification; a flag with a short form gets both names
// through brace expansion, and each excludes the other.
std::string flagSpec(const FlagInfo& f) {
  std::string longForm = "--" + f.name, shortForm = "-" + f.shorthand;
  if (f.takesValue) {
    longForm += "=";
    shortForm += "+";
  }
  TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
  std::string rest = "[" + description(f.help) + "]";
  if (f.takesValue) rest += ":" + f.valueName + ":" + valueAction(f.values);
  TESSARY_GCC12_STRING_FALSE_POSITIVE_END
  if (f.shorthand.empty()) return ShellQuote(longForm + rest);
  return ShellQuote("(-" + f.shorthand + " --" + f.name + ")") + "{" + shortForm + "," + longForm + "}" +
         ShellQuote(rest);
}

// The _arguments specification of a command's positional words, and the
// code that completes them in state "args"; both empty when it takes none.
std::string zshArgsSpec(const Values& args) {
  switch (args.kind) {
    case Values::Kind::Words:
      return "'1: :->args'";
    case Values::Kind::Files:
    case Values::Kind::Commands:
      // "::" narrows $words to the positional words.
      return "'*:: :->args'";
    case Values::Kind::Nothing:
      break;
  }
  return "";
}

std::string argsAction(const Values& args, const std::string& indent) {
  switch (args.kind) {
    case Values::Kind::Files:
      return indent + "_files && ret=0\n";
    case Values::Kind::Words: {
      std::vector<std::string> quoted;
      for (const auto& w : args.words) quoted.push_back(ShellQuote(w));
      return indent + "compadd -- " + strings::Join(quoted, " ") + " && ret=0\n";
    }
    case Values::Kind::Commands:
      return indent + "local topic=tessary w\n" + indent +
             "for w in \"${(@)words[1,CURRENT-1]}\"; do topic+=\" $w\"; done\n" + indent +
             "__tessary_describe_subcommands \"$topic\" && ret=0\n";
    case Values::Kind::Nothing:
      break;
  }
  return "";
}

// A call of _arguments with the command's flags and then `specs`.
std::string argumentsCall(const CommandInfo& c, const std::string& options, const std::string& specs,
                          const std::string& indent) {
  std::string out = indent + "_arguments " + options + " \\\n";
  for (const FlagInfo& f : c.flags) out += indent + "  " + flagSpec(f) + " \\\n";
  return out + indent + "  " + specs + " && ret=0\n";
}

// Flags, positional words and subcommands of one command. The first
// positional word may name a subcommand, whose own function then completes
// the rest of the line; options are read only before it (-A), so those of a
// subcommand are not taken for the parent's. Any other first word is the
// command's own positional word, and the line is completed again as this
// command's alone.
std::string commandFunction(const CommandInfo& c) {
  std::string out = "# " + c.path + "\n" + functionName(c.path) + "() {\n" +
                    "  local curcontext=$curcontext state state_descr line ret=1\n"
                    "  typeset -A opt_args\n";
  std::string args = zshArgsSpec(c.args);
  if (c.subcommands.empty()) {
    out += argumentsCall(c, "-C -s -S", args, "  ");
    if (!args.empty()) out += "  if [[ $state == args ]]; then\n" + argsAction(c.args, "    ") + "  fi\n";
    return out + "  return ret\n}\n\n";
  }
  out += argumentsCall(c, "-C -s -S -A '-*'", "'1: :->first' '*:: :->rest'", "  ") +
         "  case $state in\n"
         "    first)\n"
         "      __tessary_describe_subcommands " +
         ShellQuote(c.path) + " && ret=0\n" + argsAction(c.args, "      ") +
         "      ;;\n"
         "    rest)\n"
         "      case $words[1] in\n";
  for (const auto& s : c.subcommands)
    out += "        " + ShellQuote(s.name) + ") " + functionName(c.path + " " + s.name) + " && ret=0 ;;\n";
  out += "        *)\n";
  if (!args.empty()) {
    out += "          state=\n" + argumentsCall(c, "-C -s -S", args, "          ") +
           "          if [[ $state == args ]]; then\n" + argsAction(c.args, "            ") + "          fi\n";
  }
  out += "          ;;\n"
         "      esac\n"
         "      ;;\n"
         "  esac\n"
         "  return ret\n"
         "}\n\n";
  return out;
}

}  // namespace

std::string ZshScript(const Tree& tree) {
  std::string subcommands;
  for (const CommandInfo& c : tree) {
    if (c.subcommands.empty()) continue;
    std::vector<std::string> entries;
    for (const auto& s : c.subcommands) entries.push_back(ShellQuote(s.name + ":" + s.shortDesc));
    subcommands += "    " + ShellQuote(c.path) + ") commands=(" + strings::Join(entries, " ") + ") ;;\n";
  }
  std::string functions;
  for (const CommandInfo& c : tree) functions += commandFunction(c);
  // Loaded from $fpath the file is the body of _tessary, which defines the
  // functions and then completes; sourced it only registers itself.
  return "#compdef tessary\n"
         "# zsh completion for tessary, generated by \"tessary completion zsh\" from the\n"
         "# program's own commands and flags. Put it on $fpath as _tessary, or load it\n"
         "# in the current shell with: source <(tessary completion zsh)\n"
         "\n"
         "# Offers the subcommands of a command path (\"tessary\", \"tessary version\").\n"
         "__tessary_describe_subcommands() {\n"
         "  local -a commands\n"
         "  case $1 in\n" +
         subcommands +
         "    *) return 1 ;;\n"
         "  esac\n"
         "  _describe -t commands command commands\n"
         "}\n"
         "\n" +
         functions +
         "if [[ $funcstack[1] == _tessary ]]; then\n"
         "  _tessary \"$@\"\n"
         "else\n"
         "  compdef _tessary tessary\n"
         "fi\n";
}

}  // namespace tessary::cli::completion
