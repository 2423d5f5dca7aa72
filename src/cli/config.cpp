#include "cli/config.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>

#include "config/config.h"
#include "platform/errno.h"
#include "platform/paths.h"
#include "platform/output_file.h"
#include "platform/writer.h"

namespace tessary::cli {

using cmdline::Command;

namespace {

// The search order of LoadConfig differs from the order listed here; the
// template keeps the order users have always seen.
constexpr std::string_view kTemplate =
    "# Tessary configuration file\n"
    "# Place this file in one of the following locations:\n"
    "#   - .tessary.yaml (current directory)\n"
    "#   - ~/.config/tessary/tessary.yaml\n"
    "#   - ~/.tessary/tessary.yaml\n"
    "#   - /etc/tessary/tessary.yaml\n"
    "\n"
    "# Default parent organization for Orvane libraries\n"
    "# parent: \"my-organization\"\n"
    "\n"
    "# Output format: text, json, yaml, csv, sarif, cyclonedx\n"
    "output: text\n"
    "\n"
    "# Enable verbose output\n"
    "verbose: false\n"
    "\n"
    "# Enable detailed output (show all artifacts)\n"
    "detailed: false\n"
    "\n"
    "# Request timeout in seconds\n"
    "timeout: 300\n"
    "\n"
    "# Authentication settings for various services\n"
    "# auth:\n"
    "#   jfrog_api_key: \"your-jfrog-api-key\"\n"
    "#   cloudsmith_api_key: \"your-cloudsmith-api-key\"\n";

// The file may come to hold API keys, so it is the owner's alone, in a
// directory others cannot list. A regular file is written beside and renamed
// over: a failed write leaves any earlier file as it was, and an older file
// with wider permissions is replaced rather than kept. A link keeps pointing
// where it did, and its target gets the template.
Status writeConfigFile(const std::string& path) {
  std::filesystem::path target(path);
  std::string dir = target.has_parent_path() ? target.parent_path().string() : std::string(".");
  if (auto made = MakeDirectories(dir, 0750); !made)
    return Fail(Error::Wrap(made.error(), "failed to create config directory"));

  auto written = WriteOutputFile(path, {0600}, [](Writer& w) { return w.write(kTemplate); });
  if (!written) return Fail(Error::Wrap(written.error(), "failed to write config file"));
  return {};
}

Status runConfigInit(const Command& cmd) {
  TRY_ASSIGN(std::string path, cmd.getString("config-file"));
  if (path.empty()) {
    auto userFile = config::UserConfigFile();
    if (!userFile) return Fail(Error::Wrap(userFile.error(), "failed to get home directory"));
    path = *userFile;
  }
  TRY_ASSIGN(bool force, cmd.getBool("force"));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !force)
    return Fail("config file already exists at " + path + ". Use --force to overwrite");
  TRY_STATUS(writeConfigFile(path));
  TRY_STATUS(Stdout().write("Configuration file created at: " + path +
                            "\n\nYou can now edit this file to set your default preferences.\n"));
  return {};
}

// Changes only what is displayed; cfg keeps its empty value.
std::string valueOrDefault(const std::string& value, const std::string& fallback) {
  return value.empty() ? fallback : value;
}

// Shows what a check run would start from. The values under "auth" are
// secrets: only their names are shown.
Status runConfigShow(Command&) {
  std::string out;
  config::Config cfg;
  if (auto loaded = config::LoadConfig()) {
    cfg = *loaded;
  } else {
    out += "Warning: Failed to load config: " + loaded.error().message() + "\nShowing default configuration:\n";
    cfg = config::DefaultConfig();
  }
  std::string file = config::ConfigFileInUse();
  out += file.empty() ? "No configuration file found. Using defaults.\n" : "Configuration file: " + file + "\n";
  out += "\nCurrent settings:\n";
  out += "  Parent:        " + valueOrDefault(cfg.Parent, "<not set>") + "\n";
  out += "  Output:        " + cfg.Output + "\n";
  out += std::string("  Verbose:       ") + (cfg.Verbose ? "true" : "false") + "\n";
  out += std::string("  Detailed:      ") + (cfg.Detailed ? "true" : "false") + "\n";
  out += "  Timeout:       " + std::to_string(cfg.Timeout) + " seconds\n";
  if (!cfg.Auth.empty()) {
    out += "  Auth:\n";
    for (const auto& [name, secret] : cfg.Auth) out += "    " + name + ": <set>\n";
  }
  TRY_STATUS(Stdout().write(out));
  return {};
}

}  // namespace

std::unique_ptr<Command> newConfigCmd() {
  auto cmd = std::make_unique<Command>();
  cmd->use = "config";
  cmd->shortDesc = "Manage tessary configuration";
  cmd->longDesc = "Commands for managing tessary configuration files.";
  // Writing or showing the file uses none of the root's flags.
  cmd->inheritOnly({});

  auto init = std::make_unique<Command>();
  init->use = "init";
  init->shortDesc = "Initialize a configuration file";
  init->longDesc =
      "Initialize a tessary configuration file with example settings.\n"
      "\t\n"
      "The configuration file will be created at ~/.config/tessary/tessary.yaml\n"
      "by default, or at the path specified with --config-file.";
  init->flags().addString("config-file", "", "", "Path to create the config file");
  init->flags().addBool("force", "", false, "Overwrite existing config file");
  init->run = [](Command& self, const Command::Args&) { return runConfigInit(self); };

  auto show = std::make_unique<Command>();
  show->use = "show";
  show->shortDesc = "Show current configuration";
  show->longDesc = "Display the current configuration settings and which config file is being used.";
  show->run = [](Command& self, const Command::Args&) { return runConfigShow(self); };

  cmd->addCommand(std::move(init));
  cmd->addCommand(std::move(show));
  return cmd;
}

Status applyConfiguration(Command& cmd) {
  std::string name = cmd.name();
  // Compares the command's own name, not its path, so a command with one of these names is skipped
  // at any depth.
  if (name == "config" || name == "version" || name == "help" || name == "inventory") return {};
  // Catches `init` and `show`, whose own names aren't in the list above: for `tessary config show`
  // the name is "show" and the parent's is "config". The null test is for the root, and only one
  // level up is checked.
  if (cmd.parent() && cmd.parent()->name() == "config") return {};
  auto cfg = config::LoadConfig();
  if (!cfg) return Fail(Error::Wrap(cfg.error(), "failed to load config"));
  return config::ApplyConfig(*cfg, cmd);
}

}  // namespace tessary::cli
