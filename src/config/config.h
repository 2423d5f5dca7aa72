#pragma once
// The configuration file and the settings layered over it. Every value a run
// takes from the file or from a TESSARY_ variable is a row of one table
// (Settings()); LoadConfig and ApplyConfig read nothing else, so the
// precedence between command line, environment, file and defaults is data.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/command.h"
#include "platform/error.h"

namespace tessary::config {

// The decoded configuration. Fields a source leaves out keep their zero
// value; the table's defaults fill output, verbose, detailed and timeout.
struct Config {
  std::string Parent;
  std::string Output;
  bool Verbose = false;
  bool Detailed = false;
  std::int64_t Timeout = 0;  // seconds
  std::map<std::string, std::string> Auth;  // keys under "auth"; the values are secrets
  // The verdict cache.
  bool NoCache = false;
  std::string CacheDir;
  std::string CacheMaxSize;
  std::string CacheNotPublishedTTL;  // a duration ("24h")
  std::string CacheVerifiedTTL;
  std::string CacheURL;
  std::string CacheKeyFile;
};

// Where a setting's value comes from and what it fills.
enum class Source {
  // `key` in the file; the variable `env` overrides it once the key is known
  // (it has a default or the file has it); the default comes last. Fills
  // `flag` when the user did not set it and the value is not empty, false or
  // 0.
  ConfigKey,
  // `key` under "auth" in the file fills the variable `env` when that is
  // unset or empty.
  AuthKey,
  // The variable `env`, when it parses for the flag's type (a duration for a
  // time limit), fills `flag` when neither the user nor a ConfigKey row set it.
  FlagVariable,
};

using Field = std::variant<std::monostate, std::string Config::*, bool Config::*, std::int64_t Config::*>;

struct Setting {
  Source source;
  std::string_view key;           // "" for FlagVariable
  std::string_view flag;          // "" for AuthKey
  std::string_view env;
  std::string_view defaultValue;  // "": no default
  Field field;                    // the Config field of a ConfigKey row
};

// The table, in the order ApplyConfig applies it.
std::span<const Setting> Settings();

// The candidate files in the order searched: under `home` (skipped when
// empty) ".config/tessary/tessary.yaml" and ".tessary/tessary.yaml", then
// ".tessary.yaml" in the working directory, then "/etc/tessary/tessary.yaml".
std::vector<std::string> CandidateFiles(const std::string& home);

// $HOME followed by ".config/tessary/tessary.yaml", where `config init`
// writes; fails when $HOME is not defined.
Expected<std::string> UserConfigFile();

// The defaults of the table alone.
Config DefaultConfig();

// Reads the first candidate file that exists (CandidateFiles of $HOME) and
// layers the defaults, the file and the environment. Fails with "error
// reading config file <path>: ..." when the file cannot be read or parsed,
// and with "error unmarshaling config: ..." when a value has the wrong type.
Expected<Config> LoadConfig();
// LoadConfig over the given candidates.
Expected<Config> LoadConfigFrom(const std::vector<std::string>& candidates);

// The file the last successful read used; "" while none was read.
std::string ConfigFileInUse();

// Fills the flags of `cmd` that the user did not set and the API-key
// variables from `cfg` and the environment, row by row. Changes the process
// environment, so only before worker threads start. Fails with "failed to
// set <key> from config: ..." or "failed to set <VARIABLE>: ...".
Status ApplyConfig(const Config& cfg, cmdline::Command& cmd);

}  // namespace tessary::config
