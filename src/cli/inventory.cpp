#include "cli/inventory.h"

#include <unistd.h>

#include "config/endpoints.h"
#include "inventory/file.h"
#include "inventory/generator.h"
#include "platform/diagnostics.h"
#include "platform/duration.h"
#include "platform/output_file.h"
#include "platform/strings.h"
#include "platform/writer.h"
#include "remote/remote.h"

namespace tessary::cli {

using cmdline::Command;

namespace {

std::string longDescription() {
  return "Generate an artifact inventory from supported repositories.\n"
         "The inventory contains package information in a format compatible with Orvane source builders.\n"
         "\n"
         "For Java artifacts, this includes GAV coordinates (groupId:artifactId:version).\n"
         "For Python artifacts, this includes package name and version.\n"
         "\n"
         "Supported repository types:\n"
         "- JFrog Artifactory (jfrog:url)\n"
         "- Cloudsmith (cloudsmith:org/repo)\n"
         "- Generic remote repositories (remote:url)\n"
         "\n"
         "Examples:\n"
         "  # Generate Java inventory from JFrog\n"
         "  tessary inventory --ecosystem java jfrog:mycompany.jfrog.io/artifactory/maven-libs\n"
         "\n"
         "  # Generate Python inventory from Cloudsmith\n"
         "  tessary inventory --ecosystem python cloudsmith:myorg/python-repo\n"
         "\n"
         "  # Generate inventory from Maven Central\n"
         "  tessary inventory --ecosystem java remote:" +
         endpoints::MavenCentralHost() + "/maven2/org/apache/commons\n";
}

// The generator for a reference by its prefix; anything without a known
// prefix is a plain HTTP directory.
Expected<std::unique_ptr<inventory::Generator>> newGenerator(const std::string& reference,
                                                             const std::string& ecosystem,
                                                             std::shared_ptr<const Diagnostics> diagnostics,
                                                             Duration requestTimeout) {
  if (strings::HasPrefix(reference, "jfrog:"))
    return inventory::NewJFrogGenerator(reference, ecosystem, std::move(diagnostics), requestTimeout);
  if (strings::HasPrefix(reference, "cloudsmith:"))
    return inventory::NewCloudsmithGenerator(reference, ecosystem, std::move(diagnostics), requestTimeout);
  if (strings::HasPrefix(reference, "remote:"))
    return inventory::NewGenericGenerator(reference, ecosystem, std::move(diagnostics), requestTimeout);
  return inventory::NewGenericGenerator("remote:" + reference, ecosystem, std::move(diagnostics), requestTimeout);
}

// What the inventory command takes from its flags, read once.
struct InventoryOptions {
  std::string outputPath;
  std::string ecosystem;
  bool quiet = false;
  bool verbose = false;  // never with quiet
  // As for downloads in a check run: each request as a whole, 0 for none.
  Duration requestTimeout{};
};

Expected<InventoryOptions> readInventoryOptions(const Command& cmd) {
  InventoryOptions o;
  TRY_ASSIGN(o.outputPath, cmd.getString("output"));
  TRY_ASSIGN(o.ecosystem, cmd.getString("ecosystem"));
  // Quiet leaves only the inventory and the errors, as for the check run.
  TRY_ASSIGN(o.quiet, cmd.getBool("quiet"));
  TRY_ASSIGN(bool verbose, cmd.getBool("verbose"));
  o.verbose = verbose && !o.quiet;
  TRY_ASSIGN(o.requestTimeout, cmd.getDuration("remote-timeout"));
  return o;
}

Status runInventory(const Ctx& ctx, const std::string& reference, const InventoryOptions& opts) {
  const std::string& outputPath = opts.outputPath;
  const std::string& ecosystem = opts.ecosystem;
  // "-", as for most tools, is standard output; the lines that say what
  // happened must then not follow it there.
  const bool toStdout = outputPath == "-" || StandardStreamNamed(outputPath) == STDOUT_FILENO;
  auto sink = std::make_shared<Diagnostics>(opts.verbose);
  sink->setQuiet(opts.quiet);
  sink->setReportIsMachineReadable(toStdout);
  std::shared_ptr<const Diagnostics> diagnostics = sink;
  if (ecosystem != "java" && ecosystem != "python")
    return Fail("unsupported ecosystem type: " + ecosystem + " (supported: java, python)");
  // Kept out of the clear everywhere it is shown or stored: a password in
  // the reference's URL.
  const std::string shown = remote::RedactReference(reference);
  diagnostics->verbose("Generating " + ecosystem + " artifact inventory from " + shown + "\n");

  auto generator = newGenerator(reference, ecosystem, diagnostics, opts.requestTimeout);
  if (!generator) return Fail(Error::Wrap(generator.error(), "failed to create inventory generator"));
  auto records = (*generator)->Generate(ctx);
  if (!records) {
    // A reference without a prefix is a plain HTTP directory, as for newGenerator.
    const std::string prefixed = remote::IsRemoteArtifactReference(reference) ? reference : "remote:" + reference;
    return Fail(remote::WithPlainHTTPAdvice(Error::Wrap(records.error(), "failed to generate inventory"), prefixed));
  }
  diagnostics->verbose("Found " + std::to_string(records->size()) + " artifacts\n");

  TRY_STATUS(inventory::WriteInventoryFile(toStdout ? "/dev/stdout" : outputPath, ecosystem, shown, *records));
  diagnostics->info("Inventory written to " + (toStdout ? std::string("standard output") : outputPath) + "\n");
  return {};
}

}  // namespace

std::unique_ptr<Command> newInventoryCmd() {
  auto cmd = std::make_unique<Command>();
  cmd->use = "inventory [repository-url]";
  cmd->shortDesc = "Generate artifact inventory from a repository";
  cmd->longDesc = longDescription();
  cmd->args = [](Command&, const Command::Args& args) -> Status {
    if (args.size() != 1)
      return Fail("accepts 1 arg(s), received " + std::to_string(args.size()));
    return {};
  };
  cmd->flags().addString("output", "o", "inventory.json", "Output file path for inventory");
  cmd->flags().addString("ecosystem", "e", "", "Ecosystem type (java, python)");
  cmd->flags().addBool("quiet", "q", false, "Print only errors");
  // Of the root's flags only these mean something here: the listing sends
  // nothing to the vendor and analyses nothing.
  cmd->inheritOnly({"verbose", "remote-timeout"});
  if (auto marked = cmd->flags().markRequired("ecosystem"); !marked)
    Stdout().write("Warning: Failed to mark flag as required: " + marked.error().message() + "\n");
  cmd->run = [](Command& self, const Command::Args& args) -> Status {
    TRY_ASSIGN(InventoryOptions opts, readInventoryOptions(self));
    auto done = runInventory(self.context(), args.front(), opts);
    // Only a signal ends the command's context; the program then says so in
    // one line, without an error block.
    if (!done && self.context().done()) return Fail(Error::Typed(cmdline::QuietExit{1}, "interrupted"));
    return done;
  };
  return cmd;
}

}  // namespace tessary::cli
