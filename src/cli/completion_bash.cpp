/*
 * Turns the flattened command tree into a bash completion script: four generated lookup functions
 * followed by a fixed driver that calls them. BashScript walks the tree once and collects the case
 * arms of each function, while valueSpec and bashArgsSpec encode what can be offered as short
 * texts such as "files" or "words A B". The driver takes these texts apart again, so a change to
 * their form must be made on both sides. When the user presses Tab, _tessary replays the typed
 * words to find the command path and any flag still waiting for its value, then asks the lookup
 * functions what fits there.
 */
#include "cli/completion_model.h"
#include "platform/strings.h"
#include "platform/gcc_string_warnings.h"

namespace tessary::cli::completion {
namespace {

// What a value completes to, in the small language the script's
// __tessary_complete reads: "files", "words A B", "any" (free text, nothing
// to offer) or "none" (the flag takes no value).
std::string valueSpec(const FlagInfo& f) {
  // BashScript asks only about flags that take a value. The others, and unknown flags, get the
  // same "none" from the default arm of __tessary_flag_value.
  if (!f.takesValue) return "none";
  switch (f.values.kind) {
    case Values::Kind::Files:
      return "files";
    case Values::Kind::Words:
      // The driver strips the leading "words " and lets compgen split the rest at blanks, so a
      // word must not contain one. The values java and python become "words java python".
      return "words " + strings::Join(f.values.words, " ");
    // A flag's value has no meaning as a subcommand path, so that kind is treated as free text.
    // The driver offers nothing for it but still knows that the next word belongs to the flag.
    case Values::Kind::Nothing:
    case Values::Kind::Commands:
      break;
  }
  return "any";
}

// Unlike valueSpec, this keeps "commands" as an answer, which the driver resolves by looking up
// the subcommands of the path typed so far. The empty text for Nothing tells BashScript to write
// no arm.
std::string bashArgsSpec(const Values& v) {
  switch (v.kind) {
    case Values::Kind::Files:
      return "files";
    case Values::Kind::Words:
      return "words " + strings::Join(v.words, " ");
    case Values::Kind::Commands:
      return "commands";
    case Values::Kind::Nothing:
      break;
  }
  return "";
}

// The output is quoted here, but the pattern must arrive quoted, because a caller may join
// alternatives with a bare "|" that bash has to see. The pattern 'tessary' with the output "info
// clean" gives 'tessary') echo 'info clean' ;;
std::string caseLine(const std::string& pattern, const std::string& output) {
  return "        " + pattern + ") echo " + ShellQuote(output) + " ;;\n";
}

// The fixed part: scanning the words typed so far the way the command-line
// framework parses them, then offering what fits the word under the cursor.
constexpr const char* kBashDriver = R"BASH(
# Offers the completions of $1 (see __tessary_flag_value) for the text $2,
# each prefixed with $3.
__tessary_complete() {
    local what=$1 cur=$2 prefix=$3
    local -a found=()
    case $what in
        files)
            compopt -o filenames 2>/dev/null
            mapfile -t found < <(compgen -f -- "$cur") ;;
        words\ *)
            mapfile -t found < <(compgen -W "${what#words }" -- "$cur") ;;
        *) return ;;
    esac
    local f
    for f in "${found[@]}"; do COMPREPLY+=("$prefix$f"); done
}

_tessary() {
    COMPREPLY=()
    # Bash splits "--output=json" at the "="; put such words back together.
    local -a words=()
    local i w join=
    for ((i = 1; i <= COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if [[ -n $join ]]; then
            words[-1]+=$w
            join=
        elif [[ $w == "=" && ${#words[@]} -gt 0 && ${words[-1]} == -* && ${words[-1]} != *=* ]]; then
            words[-1]+="="
            join=1
        else
            words+=("$w")
        fi
    done
    local cur=${words[-1]}
    unset 'words[-1]'

    # Only the first word that is no flag can name a subcommand, as when the
    # command line is parsed; a flag that takes a value swallows the next word.
    local cmd=tessary pending= dashdash=
    local -a positional=()
    for w in "${words[@]}"; do
        if [[ -n $pending ]]; then
            pending=
        elif [[ -n $dashdash ]]; then
            positional+=("$w")
        else
            case $w in
                --) dashdash=1 ;;
                --*=*) ;;
                --*) [[ $(__tessary_flag_value "$cmd" "$w") != none ]] && pending=$w ;;
                -?*)
                    for ((i = 1; i < ${#w}; i++)); do
                        if [[ $(__tessary_flag_value "$cmd" "-${w:i:1}") != none ]]; then
                            ((i == ${#w} - 1)) && pending=-${w:i:1}
                            break
                        fi
                    done ;;
                *)
                    if ((${#positional[@]} == 0)) && [[ " $(__tessary_subcommands "$cmd") " == *" $w "* ]]; then
                        cmd+=" $w"
                    else
                        positional+=("$w")
                    fi ;;
            esac
        fi
    done

    if [[ -n $pending ]]; then
        __tessary_complete "$(__tessary_flag_value "$cmd" "$pending")" "$cur" ""
        return
    fi
    if [[ -z $dashdash ]]; then
        case $cur in
            --*=*)
                local flag=${cur%%=*} prefix=
                # Without "=" among the word breaks the reply replaces the whole word.
                [[ $COMP_WORDBREAKS == *=* ]] || prefix="$flag="
                __tessary_complete "$(__tessary_flag_value "$cmd" "$flag")" "${cur#*=}" "$prefix"
                return ;;
            -*)
                __tessary_complete "words $(__tessary_flags "$cmd")" "$cur" ""
                return ;;
        esac
        ((${#positional[@]} == 0)) && __tessary_complete "words $(__tessary_subcommands "$cmd")" "$cur" ""
    fi
    local args
    args=$(__tessary_args "$cmd")
    # A list of words stands for one choice.
    [[ $args == words\ * ]] && ((${#positional[@]} > 0)) && return
    if [[ $args == commands ]]; then
        local topic=tessary
        for w in "${positional[@]}"; do topic+=" $w"; done
        args="words $(__tessary_subcommands "$topic")"
    fi
    __tessary_complete "$args" "$cur" ""
}

complete -F _tessary tessary
)BASH";

}  // namespace

// Each command adds arms to up to four tables, keyed by its full path, so the same flag name can
// behave differently under two commands.
std::string BashScript(const Tree& tree) {
  std::string subcommands, flags, values, args;
  for (const CommandInfo& c : tree) {
    // A path such as "tessary report merge" contains blanks, which would break an unquoted case
    // pattern.
    std::string path = ShellQuote(c.path);
    // A command without subcommands gets no arm; the lookup then prints nothing and the driver has
    // nothing to offer or descend into.
    if (!c.subcommands.empty()) {
      std::vector<std::string> names;
      for (const auto& s : c.subcommands) names.push_back(s.name);
      subcommands += caseLine(path, strings::Join(names, " "));
    }
    std::vector<std::string> all;
    for (const FlagInfo& f : c.flags) {
      all.push_back("--" + f.name);
      // The "|" inside the quotes is a literal character that matches the one in "$1|$2". The one
      // put between two quoted parts below separates alternatives: a flag "name" with shorthand
      // "n" gives 'tessary|--name'|'tessary|-n'.
      std::string pattern = ShellQuote(c.path + "|--" + f.name);
      if (!f.shorthand.empty()) {
        all.push_back("-" + f.shorthand);
        TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
        pattern += "|" + ShellQuote(c.path + "|-" + f.shorthand);
        TESSARY_GCC12_STRING_FALSE_POSITIVE_END
      }
      // Flags without a value are left to the default arm, and its "none" keeps the driver from
      // swallowing the next word. Listing one here would make it hide a subcommand that follows
      // it.
      if (f.takesValue) values += caseLine(pattern, valueSpec(f));
    }
    // Written for every command, since the tree builder gives each one at least the help flag.
    flags += caseLine(path, strings::Join(all, " "));
    if (std::string spec = bashArgsSpec(c.args); !spec.empty()) args += caseLine(path, spec);
  }
  // The tables are spliced between fixed literals, and a table without arms still leaves a valid
  // empty case. The driver goes last and ends with the complete call that registers _tessary.
  return "# bash completion for tessary                              -*- shell-script -*-\n"
         "# Generated by \"tessary completion bash\" from the program's own commands and flags.\n"
         "# Load it in the current shell with: source <(tessary completion bash)\n"
         "\n"
         "# The subcommands of a command path (\"tessary\", \"tessary version\").\n"
         "__tessary_subcommands() {\n"
         "    case \"$1\" in\n" +
         subcommands +
         "    esac\n"
         "}\n"
         "\n"
         "# Every flag a command path accepts.\n"
         "__tessary_flags() {\n"
         "    case \"$1\" in\n" +
         flags +
         "    esac\n"
         "}\n"
         "\n"
         "# What the value of flag $2 of command path $1 completes to: \"files\",\n"
         "# \"words W...\", \"any\" (free text), or \"none\" when the flag takes no value.\n"
         "__tessary_flag_value() {\n"
         "    case \"$1|$2\" in\n" +
         values +
         "        *) echo none ;;\n"
         "    esac\n"
         "}\n"
         "\n"
         "# What the positional words of a command path complete to; \"commands\"\n"
         "# means a path of subcommands, as the help command takes.\n"
         "__tessary_args() {\n"
         "    case \"$1\" in\n" +
         args + "    esac\n}\n" + kBashDriver;
}

// Nothing can be escaped inside a shell's single quotes, so each quote in the text closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Empty text gives '',
// which is still one word.
std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace tessary::cli::completion
