/*
 * Turns the flattened command tree into a fish completion script. Where the bash script decides
 * everything in one function, this one writes a separate complete line for each flag, subcommand
 * and kind of positional word, each with a condition on the command path. FishScript collects
 * those lines along with two lookup tables, and the fixed driver uses the tables to work out from
 * the typed words which path is active. Conditions are themselves fish code inside a quoted
 * string, so a path passes through fishQuote twice.
 */
#include "cli/completion_model.h"
#include "platform/strings.h"

namespace tessary::cli::completion {
namespace {

// Inside fish's single quotes only the quote and the backslash are special.
std::string fishQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // The backslash needs escaping as well as the quote: a text ending in one would otherwise
    // escape the closing quote and run on into the rest of the script.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Quotes each word on its own, so that fish sees separate arguments. The lists given to -a are
// instead joined first and quoted as one string.
std::string words(const std::vector<std::string>& list) {
  std::vector<std::string> quoted;
  for (const auto& w : list) quoted.push_back(fishQuote(w));
  return strings::Join(quoted, " ");
}

// With atStart the line applies only until the first positional word. The inner quotes keep a path
// with blanks one argument when fish evaluates the condition, and the outer ones make the
// condition one argument of -n: for "tessary cache" the result is '__tessary_using \'tessary
// cache\''.
std::string completeLine(const std::string& path, bool atStart, const std::string& rest) {
  std::string condition = "__tessary_using " + fishQuote(path) + (atStart ? " start" : "");
  return "complete -c tessary -n " + fishQuote(condition) + " " + rest + "\n";
}

std::string flagLine(const std::string& path, const FlagInfo& f) {
  std::string rest;
  if (!f.shorthand.empty()) rest += "-s " + f.shorthand + " ";
  rest += "-l " + f.name;
  // A flag without a value gets none of these options, so fish goes on to complete the next word
  // as an ordinary one.
  if (f.takesValue) {
    switch (f.values.kind) {
      case Values::Kind::Files:
        // -r demands a value, and -F brings file names back for this flag although the script
        // turns them off for the whole command.
        rest += " -r -F";
        break;
      case Values::Kind::Words:
        // -x demands a value and rules out file names, leaving just the listed words. They form
        // one string that fish splits at blanks.
        rest += " -x -a " + fishQuote(strings::Join(f.values.words, " "));
        break;
      case Values::Kind::Nothing:
      case Values::Kind::Commands:
        // Free text: nothing is offered, but fish must still know that the next word is the flag's
        // value.
        rest += " -x";
        break;
    }
  }
  // Flags pass false, since they may still follow positional words.
  return completeLine(path, false, rest + " -d " + fishQuote(f.help));
}

// Only a word list is limited to the start, because it stands for a single choice. Files may be
// given repeatedly, and a path of subcommands grows word by word.
std::string argsLine(const CommandInfo& c) {
  switch (c.args.kind) {
    case Values::Kind::Files:
      return completeLine(c.path, false, "-F");
    case Values::Kind::Words:
      return completeLine(c.path, true, "-a " + fishQuote(strings::Join(c.args.words, " ")));
    case Values::Kind::Commands:
      // The substitution sits in single quotes, so it runs at each completion and not once while
      // the script loads.
      return completeLine(c.path, false, "-a '(__tessary_topics)'");
    case Values::Kind::Nothing:
      break;
  }
  return "";
}

// The fixed part: the words typed so far are read the way the command-line
// framework parses them.
constexpr const char* kFishDriver = R"FISH(
# Prints the command path chosen by the words before the cursor, then the
# positional words given to it, one a line. Only the first word that is no
# flag can name a subcommand; a flag that takes a value swallows the next word.
function __tessary_state
    set -l words (commandline -opc)
    set -e words[1]
    set -l cmd tessary
    set -l positional
    set -l pending 0
    set -l dashdash 0
    for w in $words
        if test $pending = 1
            set pending 0
        else if test $dashdash = 1
            set -a positional $w
        else
            switch $w
                case --
                    set dashdash 1
                case '--*=*'
                case '--*'
                    __tessary_takes_value $cmd $w; and set pending 1
                case '-?*'
                    set -l letters (string split '' -- (string sub -s 2 -- $w))
                    for i in (seq (count $letters))
                        if __tessary_takes_value $cmd -$letters[$i]
                            test $i -eq (count $letters); and set pending 1
                            break
                        end
                    end
                case '*'
                    if test (count $positional) -eq 0; and contains -- $w (__tessary_subcommands $cmd | string replace -r '\t.*' '')
                        set cmd "$cmd $w"
                    else
                        set -a positional $w
                    end
            end
        end
    end
    printf '%s\n' $cmd $positional
end

# True when the words chose command path $argv[1]; with "start", only while
# no positional word was given to it yet.
function __tessary_using
    set -l state (__tessary_state)
    test "$state[1]" = "$argv[1]"; or return 1
    test "$argv[2]" != start; or test (count $state) -eq 1
end

# The subcommands of the command named by the help command's words so far.
function __tessary_topics
    set -l state (__tessary_state)
    set -e state[1]
    __tessary_subcommands (string join ' ' tessary $state)
end
)FISH";

}  // namespace

std::string FishScript(const Tree& tree) {
  std::string subcommands, valueFlags, lines;
  for (const CommandInfo& c : tree) {
    if (!c.subcommands.empty()) {
      std::vector<std::string> entries;
      // The tab parts name and description. The driver cuts each line at the tab when it compares
      // names, so a subcommand's name must not contain one.
      for (const auto& s : c.subcommands) entries.push_back(fishQuote(s.name + "\t" + s.shortDesc));
      // The doubled backslash leaves \n in the script for fish's printf, which prints one entry a
      // line.
      subcommands += "        case " + fishQuote(c.path) + "\n            printf '%s\\n' " + strings::Join(entries, " ") + "\n";
      for (const auto& s : c.subcommands)
        lines += completeLine(c.path, true, "-a " + fishQuote(s.name) + " -d " + fishQuote(s.shortDesc));
    }
    std::vector<std::string> takers;
    for (const FlagInfo& f : c.flags) {
      lines += flagLine(c.path, f);
      if (!f.takesValue) continue;
      // Stored with their dashes, since the driver looks flags up as typed, or as a dash and one
      // letter for grouped shorthands.
      takers.push_back("--" + f.name);
      if (!f.shorthand.empty()) takers.push_back("-" + f.shorthand);
    }
    // The "--" is needed because the listed words begin with dashes and would be read as options
    // of contains. Its exit status is the function's answer; paths without such flags fall to the
    // default arm, which returns 1.
    if (!takers.empty())
      valueFlags += "        case " + fishQuote(c.path) + "\n            contains -- $argv[2] " + words(takers) + "\n";
    lines += argsLine(c);
  }
  // The order at the end matters: -e erases rules from an earlier load, -f turns file names off,
  // and only then do the generated lines follow. An erase placed after them would remove them all.
  return "# fish completion for tessary, generated by \"tessary completion fish\" from the\n"
         "# program's own commands and flags. Load it in the current shell with:\n"
         "#   tessary completion fish | source\n"
         "\n"
         "# The subcommands of a command path (\"tessary\", \"tessary version\"), each with\n"
         "# its description after a tab.\n"
         "function __tessary_subcommands\n"
         "    switch $argv[1]\n" +
         subcommands +
         "    end\n"
         "end\n"
         "\n"
         "# True when flag $argv[2] of command path $argv[1] takes a value.\n"
         "function __tessary_takes_value\n"
         "    switch $argv[1]\n" +
         valueFlags +
         "        case '*'\n"
         "            return 1\n"
         "    end\n"
         "end\n" +
         kFishDriver +
         "\n"
         "complete -c tessary -e\n"
         "complete -c tessary -f\n" +
         lines;
}

}  // namespace tessary::cli::completion
