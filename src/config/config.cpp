/*
 * Builds the configuration from built-in defaults, at most one YAML file and the environment, then
 * carries it over to a command's flags. One table drives both halves: decoding fills a Config from
 * its rows, and applying walks the same rows again to set flags and credential variables. Loading
 * has to come before applying, because applying reads the decoded values. The path of the file
 * last read is kept in shared state behind a mutex.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <charconv>
#include <mutex>
#include <optional>

#include <yaml-cpp/yaml.h>

#include "platform/duration.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/strings.h"
#include "platform/gcc_string_warnings.h"

namespace tessary::config {
namespace {

// Columns are the kind of row, the file key, the flag, the environment variable, the default and
// the Config member. File keys must be written in lower case here, because the file's keys are
// lowered before an exact lookup. Rows are applied from top to bottom, so the order matters where
// two rows name the same flag.
constexpr Setting kSettings[] = {
    {Source::ConfigKey, "parent", "parent", "TESSARY_PARENT", "", &Config::Parent},
    {Source::ConfigKey, "output", "output", "TESSARY_OUTPUT", "text", &Config::Output},
    {Source::ConfigKey, "verbose", "verbose", "TESSARY_VERBOSE", "false", &Config::Verbose},
    {Source::ConfigKey, "detailed", "detailed", "TESSARY_DETAILED", "false", &Config::Detailed},
    {Source::ConfigKey, "timeout", "remote-timeout", "TESSARY_TIMEOUT", "300", &Config::Timeout},
    {Source::AuthKey, "jfrog_api_key", "", "JFROG_API_KEY", "", {}},
    {Source::AuthKey, "cloudsmith_api_key", "", "CLOUDSMITH_API_KEY", "", {}},
    {Source::FlagVariable, "", "remote-timeout", "TESSARY_REMOTE_TIMEOUT", "", {}},
    {Source::FlagVariable, "", "analysis-timeout", "TESSARY_ANALYSIS_TIMEOUT", "", {}},
    {Source::FlagVariable, "", "image-pull-timeout", "TESSARY_IMAGE_PULL_TIMEOUT", "", {}},
    {Source::FlagVariable, "", "max-extracted-bytes", "TESSARY_MAX_EXTRACTED_BYTES", "", {}},
    {Source::FlagVariable, "", "max-tar-entry-bytes", "TESSARY_MAX_TAR_ENTRY_BYTES", "", {}},
    {Source::FlagVariable, "", "max-download-bytes", "TESSARY_MAX_DOWNLOAD_BYTES", "", {}},
    {Source::FlagVariable, "", "max-signature-bytes", "TESSARY_MAX_SIGNATURE_BYTES", "", {}},
    {Source::FlagVariable, "", "max-lookups-in-flight", "TESSARY_MAX_LOOKUPS_IN_FLIGHT", "", {}},
    {Source::ConfigKey, "no_cache", "no-cache", "TESSARY_NO_CACHE", "", &Config::NoCache},
    {Source::ConfigKey, "cache_dir", "cache-dir", "TESSARY_CACHE_DIR", "", &Config::CacheDir},
    {Source::ConfigKey, "cache_max_size", "cache-max-size", "TESSARY_CACHE_MAX_SIZE", "", &Config::CacheMaxSize},
    {Source::ConfigKey, "cache_not_published_ttl", "cache-not-published-ttl", "TESSARY_CACHE_NOT_PUBLISHED_TTL", "",
     &Config::CacheNotPublishedTTL},
    {Source::ConfigKey, "cache_verified_ttl", "cache-verified-ttl", "TESSARY_CACHE_VERIFIED_TTL", "",
     &Config::CacheVerifiedTTL},
    {Source::ConfigKey, "cache_url", "cache-url", "TESSARY_CACHE_URL", "", &Config::CacheURL},
    {Source::ConfigKey, "cache_key_file", "cache-key-file", "TESSARY_CACHE_KEY_FILE", "", &Config::CacheKeyFile},
    // The variables alone, when the file has no such key.
    {Source::FlagVariable, "", "no-cache", "TESSARY_NO_CACHE", "", {}},
    {Source::FlagVariable, "", "cache-dir", "TESSARY_CACHE_DIR", "", {}},
    {Source::FlagVariable, "", "cache-max-size", "TESSARY_CACHE_MAX_SIZE", "", {}},
    {Source::FlagVariable, "", "cache-not-published-ttl", "TESSARY_CACHE_NOT_PUBLISHED_TTL", "", {}},
    {Source::FlagVariable, "", "cache-verified-ttl", "TESSARY_CACHE_VERIFIED_TTL", "", {}},
    {Source::FlagVariable, "", "cache-url", "TESSARY_CACHE_URL", "", {}},
    {Source::FlagVariable, "", "cache-key-file", "TESSARY_CACHE_KEY_FILE", "", {}},
};

// A configuration file is a few lines; anything near this size is not one.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

// Guards fileInUse, which loading writes and ConfigFileInUse copies out.
std::mutex fileInUseMu;
std::string fileInUse;

// Keys are matched without regard to case, as users of similar tools expect
// ("Parent:" works like "parent:").
using Keys = std::map<std::string, YAML::Node>;

// An absent or null node counts as an empty mapping, so an empty file or a bare "auth:" is no
// error. `what` names the node in error messages.
Expected<Keys> mappingKeys(const YAML::Node& node, const std::string& what) {
  Keys keys;
  if (!node || node.IsNull()) return keys;
  if (!node.IsMap()) return Fail(what + " is not a mapping of keys");
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) return Fail(what + " has a key that is not a text");
    // Keys that differ only in case fall together and the later one wins: "Parent: a" followed by
    // "parent: b" leaves b.
    keys[strings::ToLower(entry.first.Scalar())] = entry.second;
  }
  return keys;
}

// yaml-cpp reports problems by exception; they stop here as errors.
Expected<Keys> readFile(const std::string& path) {
  TRY_ASSIGN(std::string text, ReadFileLimited(path, kMaxConfigBytes));
  YAML::Node doc;
  try {
    doc = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    // The marks of yaml-cpp count from zero, while people and editors count from one.
    return Fail("yaml: line " + std::to_string(e.mark.line + 1) + ", column " + std::to_string(e.mark.column + 1) +
                ": " + e.msg);
  }
  return mappingKeys(doc, "the file");
}

// Callers have already ruled out null and single values, so what is not a mapping is a list.
const char* kindOf(const YAML::Node& node) { return node.IsMap() ? "a mapping" : "a list"; }

// Text values convert leniently, since the environment only holds texts:
// booleans from the usual spellings, integers from their digits, and an
// empty or null value gives the zero value.
Status decodeInto(Config& cfg, const Setting& s, const YAML::Node& node) {
  // Only ConfigKey rows may come here, since the other rows name no member to fill. The type of
  // the member pointer selects the conversion, and the key serves only the error messages.
  std::string key(s.key);
  if (!node.IsNull() && !node.IsScalar())
    return Fail("'" + key + "' expected a single value, got " + kindOf(node));
  std::string text = node.IsNull() ? std::string() : node.Scalar();
  return std::visit(
      [&](auto member) -> Status {
        using Member = decltype(member);
        if constexpr (std::is_same_v<Member, std::string Config::*>) {
          cfg.*member = text;
        } else if constexpr (std::is_same_v<Member, bool Config::*>) {
          if (text.empty() || text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
              text == "False") {
            cfg.*member = false;
          } else if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") {
            cfg.*member = true;
          } else {
            return Fail("cannot parse '" + key + "' as bool: \"" + text + "\" is neither true nor false");
          }
        } else if constexpr (std::is_same_v<Member, std::int64_t Config::*>) {
          std::int64_t value = 0;
          std::string_view digits = text;
          // from_chars takes a minus sign but no plus sign.
          if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
          auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
          // Parsing must reach the end of the text, so "12x" fails although 12 was read, and so
          // does a number too large for 64 bits. Empty text skips the test and leaves the value at
          // 0.
          if (!text.empty() && (ec != std::errc() || end != digits.data() + digits.size()))
            return Fail("cannot parse '" + key + "' as int: \"" + text + "\" is not a whole number in range");
          cfg.*member = value;
        }
        return {};
      },
      s.field);
}

enum class Layers { DefaultsOnly, All };

// Picks the value of one row: the environment first, then the file, then the default. A row
// without a default whose key is missing from the file yields nothing, even if its variable is
// set; for the cache settings the FlagVariable rows pick that variable up later.
std::optional<YAML::Node> layeredValue(const Setting& s, const Keys& file, Layers layers) {
  auto inFile = file.find(std::string(s.key));
  bool known = !s.defaultValue.empty() || inFile != file.end();
  if (!known) return std::nullopt;
  if (layers == Layers::DefaultsOnly) return YAML::Node(std::string(s.defaultValue));
  // A variable set to empty text counts as unset and lets the file or the default through.
  if (std::string env = environment::Get(s.env); !env.empty()) return YAML::Node(env);
  // A key present with no value still beats the default: a bare "output:" gives empty text, not
  // "text".
  if (inFile != file.end()) return inFile->second;
  return YAML::Node(std::string(s.defaultValue));
}

// Stops at the first value that does not convert. Keys of the file that are neither in the table
// nor "auth" are never looked at, so they raise no error.
Expected<Config> decode(const Keys& file, Layers layers) {
  Config cfg;
  for (const Setting& s : kSettings) {
    if (s.source != Source::ConfigKey) continue;
    if (auto node = layeredValue(s, file, layers)) TRY_STATUS(decodeInto(cfg, s, *node));
  }
  auto auth = file.find("auth");
  // Every entry under "auth" is kept under its lowered name, known or not; ApplyConfig later picks
  // out those that have a row in the table.
  if (auth != file.end()) {
    TRY_ASSIGN(Keys entries, mappingKeys(auth->second, "'auth'"));
    for (const auto& [name, value] : entries) {
      if (!value.IsNull() && !value.IsScalar())
        return Fail("'auth." + name + "' expected a single value, got " + kindOf(value));
      cfg.Auth[name] = value.IsNull() ? std::string() : value.Scalar();
    }
  }
  return cfg;
}

// The value a ConfigKey row puts into its flag, or nothing when the
// configuration leaves the flag alone.
std::optional<std::string> flagText(const Config& cfg, const Setting& s) {
  return std::visit(
      [&](auto member) -> std::optional<std::string> {
        using Member = decltype(member);
        // Empty text, false and numbers of 0 or less leave the flag alone, so a configuration can
        // switch a boolean flag on but not off. Integers are seconds and gain a unit: 300 becomes
        // "300s".
        if constexpr (std::is_same_v<Member, std::string Config::*>) {
          if (!(cfg.*member).empty()) return cfg.*member;
        } else if constexpr (std::is_same_v<Member, bool Config::*>) {
          if (cfg.*member) return "true";
        } else if constexpr (std::is_same_v<Member, std::int64_t Config::*>) {
          if (cfg.*member > 0) return std::to_string(cfg.*member) + "s";
        }
        return std::nullopt;
      },
      s.field);
}

}  // namespace

std::span<const Setting> Settings() { return kSettings; }

// The order is the precedence, as loading takes the first file that exists. Without a home
// directory the two personal paths are left out, since they would otherwise start at the root of
// the file system. ".tessary.yaml" is relative to the working directory.
std::vector<std::string> CandidateFiles(const std::string& home) {
  std::vector<std::string> files;
  if (!home.empty()) {
    files.push_back(home + "/.config/tessary/tessary.yaml");
    files.push_back(home + "/.tessary/tessary.yaml");
  }
  files.push_back(".tessary.yaml");
  TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
  files.push_back("/etc/tessary/tessary.yaml");
  TESSARY_GCC12_STRING_FALSE_POSITIVE_END
  return files;
}

// This path has to stay the same as the first entry of CandidateFiles, or a file written here
// would not be the one preferred on loading.
Expected<std::string> UserConfigFile() {
  std::string home = environment::Get("HOME");
  if (home.empty()) return Fail("$HOME is not defined");
  return home + "/.config/tessary/tessary.yaml";
}

// Passes no file keys and skips the environment, so the result depends on the table alone: Output
// is "text" and Timeout is 300.
Config DefaultConfig() {
  auto cfg = decode({}, Layers::DefaultsOnly);
  // The defaults are constants of the table, and the table test decodes them.
  return cfg ? *cfg : Config{};
}

Expected<Config> LoadConfig() { return LoadConfigFrom(CandidateFiles(environment::Get("HOME"))); }

// Having no file at all is fine: the defaults and the environment still apply.
Expected<Config> LoadConfigFrom(const std::vector<std::string>& candidates) {
  std::string found;
  for (const auto& candidate : candidates) {
    struct stat st {};
    // The first existing path ends the search and files are never merged. Only existence is
    // tested, so a file that exists but cannot be read or parsed is an error rather than a reason
    // to try the next candidate.
    if (::stat(candidate.c_str(), &st) == 0) {
      found = candidate;
      break;
    }
  }
  Keys file;
  if (!found.empty()) {
    auto read = readFile(found);
    if (!read) return Fail(Error::Wrap(read.error(), "error reading config file " + found));
    file = std::move(*read);
    // Recorded once the file has been read and parsed but before its values are decoded, so the
    // path is known even if a value is then refused.
    std::lock_guard lock(fileInUseMu);
    fileInUse = found;
  }
  auto cfg = decode(file, Layers::All);
  if (!cfg) return Fail(Error::Wrap(cfg.error(), "error unmarshaling config"));
  return cfg;
}

std::string ConfigFileInUse() {
  std::lock_guard lock(fileInUseMu);
  return fileInUse;
}

// Stops at the first failure, leaving the rows already applied in place.
Status ApplyConfig(const Config& cfg, cmdline::Command& cmd) {
  for (const Setting& s : kSettings) {
    switch (s.source) {
      case Source::ConfigKey: {
        cmdline::Flag* flag = cmd.flag(std::string(s.flag));
        // A command without this flag skips the row, which lets one table serve different
        // commands. A flag already changed, as by the command line, is not overwritten.
        if (!flag || flag->changed()) break;
        auto text = flagText(cfg, s);
        if (!text) break;
        if (auto set = flag->set(*text); !set)
          return Fail(Error::Wrap(set.error(), "failed to set " + std::string(s.key) + " from config"));
        break;
      }
      case Source::AuthKey: {
        auto key = cfg.Auth.find(std::string(s.key));
        if (key == cfg.Auth.end() || key->second.empty()) break;
        std::string env(s.env);
        // A credential already in the environment wins over the file; an empty variable counts as
        // missing and is filled.
        if (!environment::Get(env).empty()) break;
        if (auto set = environment::Set(env, key->second); !set)
          return Fail(Error::Wrap(set.error(), "failed to set " + env));
        break;
      }
      case Source::FlagVariable: {
        cmdline::Flag* flag = cmd.flag(std::string(s.flag));
        if (!flag || flag->changed()) break;
        // A time limit that does not parse is ignored without a word: the
        // flag keeps its default. Other flags take the text and judge it
        // where they are read.
        std::string text = environment::Get(s.env);
        if (!text.empty()) (void)flag->set(text);
        break;
      }
    }
  }
  return {};
}

}  // namespace tessary::config
