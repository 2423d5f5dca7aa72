#include "platform/command.h"

#include <algorithm>
#include <map>

#include "platform/strings.h"
#include "platform/writer.h"

namespace tessary::cmdline {
namespace {

// Escapes only quotes and backslashes; a newline in the text passes through unchanged.
std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string flagDisplayName(const Flag& f) {
  return f.shorthand().empty() ? "--" + f.name() : "-" + f.shorthand() + ", --" + f.name();
}

std::string trimTrailingWhitespace(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
  return s;
}

// One usage block in the familiar two-column layout, flags sorted by name.
std::string flagUsages(std::vector<const Flag*> flags) {
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const Flag* f : flags) {
    // The six spaces are as wide as "  -x, ", so long names line up with or without a one-letter
    // shorthand.
    std::string left = f->shorthand().empty() ? "      --" + f->name() : "  -" + f->shorthand() + ", --" + f->name();
    if (f->kind() == Flag::Kind::String) left += " string";
    if (f->kind() == Flag::Kind::Duration) left += " duration";
    std::string right = f->help();
    switch (f->kind()) {
      case Flag::Kind::Bool:
        // False and empty-string defaults are left out, while a duration always shows its default.
        if (f->defaultText() == "true") right += " (default true)";
        break;
      case Flag::Kind::String:
        if (!f->defaultText().empty()) right += " (default " + quote(f->defaultText()) + ")";
        break;
      case Flag::Kind::Duration:
        right += " (default " + f->defaultText() + ")";
        break;
    }
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  // width is the longest left column, so the subtraction cannot go below zero and the gap is at
  // least three spaces.
  for (auto& [left, right] : rows) out += left + std::string(width - left.size() + 3, ' ') + right + "\n";
  return out;
}

}  // namespace

Flag::Flag(Kind kind, std::string name, std::string shorthand, std::string defaultText, std::string help)
    : kind_(kind), name_(std::move(name)), shorthand_(std::move(shorthand)), defaultText_(std::move(defaultText)),
      help_(std::move(help)) {
  // Defaults are known to parse; assign without marking the flag as set.
  Status s = set(defaultText_);
  (void)s;
  // set() has just marked the flag and, for a string, recorded the default text. Both are undone
  // while the parsed value stays, so changed() and stringValues() reflect only later assignments.
  changed_ = false;
  stringValues_.clear();
}

// A text that does not parse returns before anything is stored, so the flag keeps its earlier
// value and its changed state.
Status Flag::set(const std::string& text) {
  switch (kind_) {
    case Kind::Bool: {
      // The match is exact: "yes" or "tRUE" fails.
      static const std::map<std::string, bool> kBools = {
          {"1", true}, {"t", true}, {"T", true}, {"true", true}, {"TRUE", true}, {"True", true},
          {"0", false}, {"f", false}, {"F", false}, {"false", false}, {"FALSE", false}, {"False", false}};
      auto it = kBools.find(text);
      if (it == kBools.end()) return Fail("strconv.ParseBool: parsing " + quote(text) + ": invalid syntax");
      boolValue_ = it->second;
      break;
    }
    case Kind::String:
      stringValue_ = text;
      stringValues_.push_back(text);
      break;
    case Kind::Duration: {
      auto d = ParseDuration(text);
      if (!d) return Fail(d.error());
      durationValue_ = *d;
      break;
    }
  }
  changed_ = true;
  return {};
}

std::string Flag::valueText() const {
  switch (kind_) {
    case Kind::Bool:
      return boolValue_ ? "true" : "false";
    case Kind::String:
      return stringValue_;
    case Kind::Duration:
      return FormatDuration(durationValue_);
  }
  return {};
}

// The returned reference stays valid as more flags are added, because the vector holds pointers
// and the flag itself does not move.
Flag& FlagSet::addBool(const std::string& name, const std::string& shorthand, bool def, const std::string& help) {
  flags_.push_back(std::make_shared<Flag>(Flag::Kind::Bool, name, shorthand, def ? "true" : "false", help));
  return *flags_.back();
}

Flag& FlagSet::addString(const std::string& name, const std::string& shorthand, const std::string& def,
                         const std::string& help) {
  flags_.push_back(std::make_shared<Flag>(Flag::Kind::String, name, shorthand, def, help));
  return *flags_.back();
}

Flag& FlagSet::addDuration(const std::string& name, const std::string& shorthand, Duration def,
                           const std::string& help) {
  // The default travels as text and is parsed back in the Flag constructor, so what FormatDuration
  // writes must be readable by ParseDuration.
  flags_.push_back(std::make_shared<Flag>(Flag::Kind::Duration, name, shorthand, FormatDuration(def), help));
  return *flags_.back();
}

// The first match wins, so of two flags with one name the earlier is found.
Flag* FlagSet::lookup(const std::string& name) const {
  for (const auto& f : flags_)
    if (f->name() == name) return f.get();
  return nullptr;
}

Status FlagSet::markRequired(const std::string& name) {
  Flag* f = lookup(name);
  if (!f) return Fail("no such flag -" + name);
  f->setRequired();
  return {};
}

Flag* FlagSet::lookupShort(char c) const {
  for (const auto& f : flags_)
    if (f->shorthand().size() == 1 && f->shorthand()[0] == c) return f.get();
  return nullptr;
}

// The parent owns the child, and the child points back with a raw pointer, so a command must stay
// at its address once it has children.
Command& Command::addCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

std::string Command::name() const {
  // Without a space, find gives npos and substr takes the whole text.
  auto space = use.find(' ');
  return use.substr(0, space);
}

std::string Command::commandPath() const { return parent_ ? parent_->commandPath() + " " + name() : name(); }

Flag* Command::flag(const std::string& flagName) const {
  if (flagName == "help" && helpFlag_) return helpFlag_.get();
  if (Flag* f = local_.lookup(flagName)) return f;
  for (const Command* c = this; c; c = c->parent_)
    if (Flag* f = c->persistent_.lookup(flagName)) return c == this || inherits(flagName) ? f : nullptr;
  return nullptr;
}

void Command::inheritOnly(std::vector<std::string> names) { inheritable_ = std::move(names); }

bool Command::inherits(const std::string& flagName) const {
  // Every command between this one and the flag's owner must let it through.
  for (const Command* c = this; c && !c->persistent_.lookup(flagName); c = c->parent_) {
    if (c->inheritable_ &&
        std::find(c->inheritable_->begin(), c->inheritable_->end(), flagName) == c->inheritable_->end())
      return false;
  }
  return true;
}

const Flag* Command::refusedInherited(const std::string& flagName) const {
  if (local_.lookup(flagName)) return nullptr;
  for (const Command* c = parent_; c; c = c->parent_)
    if (const Flag* f = c->persistent_.lookup(flagName)) return inherits(flagName) ? nullptr : f;
  return nullptr;
}

const Flag* Command::refusedInheritedShort(char c) const {
  if (local_.lookupShort(c) || persistent_.lookupShort(c)) return nullptr;
  for (const Command* p = parent_; p; p = p->parent_)
    if (const Flag* f = p->persistent_.lookupShort(c)) return inherits(f->name()) ? nullptr : f;
  return nullptr;
}

namespace {

Error undefinedFlag(const std::string& name) { return Error::New("flag accessed but not defined: " + name); }

template <class T, class Get>
Expected<T> typedFlag(const Command& cmd, const std::string& name, Flag::Kind kind, Get get) {
  TRY_ASSIGN(const Flag* f, cmd.definedFlag(name));
  if (f->kind() != kind) return Fail(undefinedFlag(name));
  return get(*f);
}

}  // namespace

Expected<const Flag*> Command::definedFlag(const std::string& n) const {
  if (const Flag* f = flag(n)) return f;
  return Fail(undefinedFlag(n));
}

Expected<bool> Command::getBool(const std::string& n) const {
  return typedFlag<bool>(*this, n, Flag::Kind::Bool, [](const Flag& f) { return f.boolValue(); });
}
Expected<std::string> Command::getString(const std::string& n) const {
  return typedFlag<std::string>(*this, n, Flag::Kind::String, [](const Flag& f) { return f.stringValue(); });
}
Expected<Duration> Command::getDuration(const std::string& n) const {
  return typedFlag<Duration>(*this, n, Flag::Kind::Duration, [](const Flag& f) { return f.durationValue(); });
}

// A command's own persistent flags count as local here; inheritedFlags therefore starts at the
// parent, and the two lists together fill the usage text.
std::vector<const Flag*> Command::localFlagsForUsage() const {
  std::vector<const Flag*> out;
  for (const auto& f : local_.flags()) out.push_back(f.get());
  for (const auto& f : persistent_.flags()) out.push_back(f.get());
  if (helpFlag_) out.push_back(helpFlag_.get());
  return out;
}

std::vector<const Flag*> Command::inheritedFlags() const {
  std::vector<const Flag*> out;
  for (const Command* c = parent_; c; c = c->parent_)
    for (const auto& f : c->persistent_.flags())
      if (!local_.lookup(f->name()) && inherits(f->name())) out.push_back(f.get());
  return out;
}

std::string Command::usageString() const {
  std::string out = "Usage:";
  if (runnable()) {
    // With use "scan [path]" under a root named "app", the line becomes "app scan [path] [flags]".
    std::string useLine = parent_ ? parent_->commandPath() + " " + use : use;
    if (!strings::Contains(useLine, "[flags]")) useLine += " [flags]";
    out += "\n  " + useLine;
  }
  if (!children_.empty()) out += "\n  " + commandPath() + " [command]";
  if (!example.empty()) out += "\n\nExamples:\n" + example;
  if (!children_.empty()) {
    out += "\n\nAvailable Commands:";
    // The name column is at least 11 wide and grows to the longest child name, so the padding
    // below never goes negative.
    size_t pad = 11;
    for (const auto& c : children_) pad = std::max(pad, c->name().size());
    std::vector<const Command*> sorted;
    for (const auto& c : children_) sorted.push_back(c.get());
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name() < b->name(); });
    for (const Command* c : sorted) {
      std::string n = c->name();
      out += "\n  " + n + std::string(pad - n.size() + 1, ' ') + c->shortDesc;
    }
  }
  auto localFlags = localFlagsForUsage();
  if (!localFlags.empty()) out += "\n\nFlags:\n" + trimTrailingWhitespace(flagUsages(localFlags));
  auto inherited = inheritedFlags();
  if (!inherited.empty()) out += "\n\nGlobal Flags:\n" + trimTrailingWhitespace(flagUsages(inherited));
  if (!children_.empty())
    out += "\n\nUse \"" + commandPath() + " [command] --help\" for more information about a command.";
  return out + "\n";
}

std::string Command::helpString() const {
  std::string head = trimTrailingWhitespace(longDesc.empty() ? shortDesc : longDesc);
  std::string out;
  if (!head.empty()) out = head + "\n\n";
  return out + usageString();
}

void Command::printErr(const std::string& text) const { Stderr().write(text); }

Command* Command::find(const Args& argv, Args& rest) {
  // Skip flags (and the values of flags that take one) to find the first
  // word; only that word can name a subcommand.
  Command* cmd = this;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& s = argv[i];
    if (s == "--") break;
    if (strings::HasPrefix(s, "--") && !strings::Contains(s, "=")) {
      Flag* f = cmd->flag(s.substr(2));
      if (!f || f->kind() != Flag::Kind::Bool) ++i;
      continue;
    }
    if (strings::HasPrefix(s, "-") && s.size() == 2) {
      Flag* f = nullptr;
      for (const Command* c = cmd; c && !f; c = c->parent_) f = c->local_.lookupShort(s[1]);
      for (const Command* c = cmd; c && !f; c = c->parent_) f = c->persistent_.lookupShort(s[1]);
      if (f && !cmd->inherits(f->name())) f = nullptr;
      if (s[1] != 'h' && (!f || f->kind() != Flag::Kind::Bool)) ++i;
      continue;
    }
    if (strings::HasPrefix(s, "-")) continue;
    for (const auto& child : cmd->children_) {
      if (child->name() == s) {
        Args remaining(argv.begin(), argv.begin() + static_cast<long>(i));
        remaining.insert(remaining.end(), argv.begin() + static_cast<long>(i) + 1, argv.end());
        return child->find(remaining, rest);
      }
    }
    break;
  }
  rest = argv;
  return cmd;
}

Status Command::parseFlags(const Args& argv, Args& positional) {
  auto shortFlag = [this](char c) -> Flag* {
    if (c == 'h' && helpFlag_) return helpFlag_.get();
    if (Flag* f = local_.lookupShort(c)) return f;
    for (const Command* p = this; p; p = p->parent_)
      if (Flag* f = p->persistent_.lookupShort(c)) return p == this || inherits(f->name()) ? f : nullptr;
    return nullptr;
  };
  auto notHere = [this](const Flag& f) {
    return Fail("flag --" + f.name() + " does not apply to " + quote(commandPath()));
  };
  auto setFlag = [](Flag& f, const std::string& value) -> Status {
    if (auto s = f.set(value); !s)
      return Fail("invalid argument " + quote(value) + " for " + quote(flagDisplayName(f)) + " flag: " +
                  s.error().message());
    return {};
  };

  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& s = argv[i];
    if (s == "--") {
      positional.insert(positional.end(), argv.begin() + static_cast<long>(i) + 1, argv.end());
      break;
    }
    if (strings::HasPrefix(s, "--")) {
      std::string body = s.substr(2);
      auto eq = body.find('=');
      std::string flagName = body.substr(0, eq);
      Flag* f = flag(flagName);
      if (!f) {
        if (const Flag* refused = refusedInherited(flagName)) return notHere(*refused);
        return Fail("unknown flag: --" + flagName);
      }
      if (eq != std::string::npos) {
        TRY_STATUS(setFlag(*f, body.substr(eq + 1)));
      } else if (f->kind() == Flag::Kind::Bool) {
        TRY_STATUS(setFlag(*f, "true"));
      } else if (i + 1 < argv.size()) {
        TRY_STATUS(setFlag(*f, argv[++i]));
      } else {
        return Fail("flag needs an argument: --" + flagName);
      }
      continue;
    }
    if (strings::HasPrefix(s, "-") && s.size() > 1) {
      for (size_t k = 1; k < s.size(); ++k) {
        Flag* f = shortFlag(s[k]);
        if (!f) {
          if (const Flag* refused = refusedInheritedShort(s[k])) return notHere(*refused);
          return Fail(std::string("unknown shorthand flag: '") + s[k] + "' in " + s);
        }
        if (f->kind() == Flag::Kind::Bool) {
          if (k + 1 < s.size() && s[k + 1] == '=') {
            TRY_STATUS(setFlag(*f, s.substr(k + 2)));
            break;
          }
          TRY_STATUS(setFlag(*f, "true"));
          continue;
        }
        std::string value = s.substr(k + 1);
        if (!value.empty() && value[0] == '=') value.erase(0, 1);
        if (value.empty() && k + 1 >= s.size()) {
          if (i + 1 >= argv.size()) return Fail(std::string("flag needs an argument: '") + s[k] + "' in " + s);
          value = argv[++i];
        }
        TRY_STATUS(setFlag(*f, value));
        break;
      }
      continue;
    }
    positional.push_back(s);
  }
  return {};
}

Status Command::checkRequiredFlags() const {
  std::vector<std::string> missing;
  // Covers this command's own flags, not persistent ones inherited from an ancestor.
  for (const FlagSet* set : {&local_, &persistent_}) {
    for (const auto& f : set->flags())
      if (f->required() && !f->changed()) missing.push_back(f->name());
  }
  if (missing.empty()) return {};
  std::sort(missing.begin(), missing.end());
  return Fail("required flag(s) \"" + strings::Join(missing, "\", \"") + "\" not set");
}

int Command::execute(const Ctx& ctx, const std::vector<std::string>& argv) {
  // Every command gets -h/--help; a tree with subcommands gets "help".
  std::function<void(Command&)> prepare = [&](Command& c) {
    if (!c.helpFlag_) c.helpFlag_ = std::make_unique<Flag>(Flag::Kind::Bool, "help", "h", "false", "help for " + c.name());
    for (auto& child : c.children_) prepare(*child);
  };
  if (!children_.empty() && !std::any_of(children_.begin(), children_.end(), [](auto& c) { return c->name() == "help"; })) {
    auto help = std::make_unique<Command>();
    help->use = "help [command]";
    help->shortDesc = "Help about any command";
    help->longDesc = "Help provides help for any command in the application.\nSimply type " + name() +
                     " help [path to command] for full details.";
    // Help shows help: the flags of the program are no business of its.
    help->inheritOnly({});
    help->run = [this](Command& self, const Args& topics) -> Status {
      Command* target = this;
      if (!topics.empty()) {
        Args rest;
        target = find(topics, rest);
        if (target == this) {
          self.printErr("Unknown help topic [" + strings::Join(topics, " ") + "]\n");
          Stdout().write(usageString());
          return {};
        }
      }
      Stdout().write(target->helpString());
      return {};
    };
    addCommand(std::move(help));
  }
  prepare(*this);

  Args rest;
  Command* cmd = find(argv, rest);
  cmd->ctx_ = ctx;
  auto fail = [&](const Error& e) {
    if (const auto* quiet = e.find<QuietExit>()) return quiet->code;
    Stderr().write("Error: " + e.message() + "\n");
    Stderr().write(cmd->usageString() + "\n");
    return 1;
  };

  Args positional;
  if (auto s = cmd->parseFlags(rest, positional); !s) return fail(s.error());
  if (cmd->helpFlag_->boolValue() || !cmd->runnable()) {
    Stdout().write(cmd->helpString());
    return 0;
  }
  if (cmd->args) {
    if (auto s = cmd->args(*cmd, positional); !s) return fail(s.error());
  }
  if (auto s = cmd->checkRequiredFlags(); !s) return fail(s.error());
  for (Command* c = cmd; c; c = c->parent_) {
    if (c->persistentPreRun) {
      if (auto s = c->persistentPreRun(*cmd); !s) return fail(s.error());
      break;
    }
  }
  if (auto s = cmd->run(*cmd, positional); !s) return fail(s.error());
  return 0;
}

}  // namespace tessary::cmdline
