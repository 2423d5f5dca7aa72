#include "cli/root.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <openssl/evp.h>
#include <optional>
#include <thread>
#include <unordered_set>

#include "analyzer/analyzer.h"
#include "analyzer/python_env.h"
#include "auth/credential.h"
#include "auth/organizations.h"
#include "cli/build_info.h"
#include "analyzer/verdict_cache.h"
#include "cli/cache.h"
#include "cli/completion.h"
#include "cli/config.h"
#include "cli/inventory.h"
#include "cli/errors.h"
#include "cli/report_targets.h"
#include "cli/vendor_trouble.h"
#include "config/endpoints.h"
#include "config/store.h"
#include "filetypes/filetypes.h"
#include "formatter/formatter.h"
#include "inventory/references.h"
#include "platform/budget.h"
#include "formatter/text.h"
#include "platform/color.h"
#include "platform/diagnostics.h"
#include "platform/environment.h"
#include "platform/errno.h"
#include "platform/message_digest.h"
#include "platform/output_file.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "platform/tempfs.h"
#include "platform/terminal.h"
#include "platform/writer.h"
#include "progress/progress.h"
#include "remote/ecosystems.h"
#include "remote/remote.h"
#include "verify/verifier.h"

namespace tessary::cli {
namespace {

// The first signal that asked the run to end (0: none), and whether the one
// line that says so has been written: the main thread and the signal thread
// may both get there.
std::atomic<int> interruptingSignal{0};
std::atomic<bool> interruptionAnnounced{false};

void announceInterruption() {
  if (!interruptionAnnounced.exchange(true)) (void)Stderr().write("interrupted\n");
}

// A run that a signal ended prints no report and no error block.
bool interrupted() { return interruptingSignal.load() != 0; }

tessary::Error quietExit(int code) { return tessary::Error::Typed(cmdline::QuietExit{code}, "exit status " + std::to_string(code)); }

// A reader that went away is no failure to report: the run ends the way a
// Unix tool killed by SIGPIPE does.
bool isClosedPipe(const tessary::Error& e) {
  const auto* info = e.find<SystemErrorInfo>();
  return info && info->code == EPIPE;
}

Status formatFailure(const tessary::Error& e) {
  if (isClosedPipe(e)) return Fail(quietExit(128 + SIGPIPE));
  return Fail(tessary::Error::Wrap(e, "failed to format output"));
}

std::string longDescription() {
  return "Tessary is a command line tool that analyzes various artifacts\n"
         "(directories, archives, packages) to determine how much was verified as built from source by Orvane,\n"
         "based on SBOM data, signatures, and artifact inspection.\n"
         "\n"
         "You can specify one or more paths to analyze multiple artifacts in a single command.\n"
         "For container images, you can use:\n"
         "  - Registry references (e.g., " +
         endpoints::VendorRegistryHost() +
         "/orvane/nginx:latest) \n"
         "  - Local single-part images (e.g., redis:latest, nginx:alpine)\n"
         "  - Docker archive format (docker-archive:/path/to/image.tar)\n"
         "  - Local images with prefixes (localhost/myapp:latest)";
}

std::string examples() {
  return "  # Analyze a local JAR file\n"
         "  tessary myapp.jar\n"
         "  \n"
         "  # Analyze with JSON output\n"
         "  tessary -o json build/libs/*.jar\n"
         "  \n"
         "  # Analyze container images\n"
         "  tessary " +
         endpoints::VendorRegistryHost() +
         "/orvane/nginx:latest\n"
         "  tessary redis:latest\n"
         "  tessary nginx:alpine\n"
         "  \n"
         "  # Analyze remote artifact\n"
         "  tessary remote:" +
         endpoints::MavenCentralHost() + "/maven2/org/apache/commons/commons-lang3/3.12.0/commons-lang3-3.12.0.jar";
}

// Picks the organisation when the user named none: the only one orvcli knows.
// What it tells the user is printed whatever the verbose flag.
Expected<std::string> detectOrganization(const Ctx& ctx, const Diagnostics& diagnostics) {
  if (LookPath("orvcli").empty())
    return Fail("authentication required but orvcli not found. Install orvcli from " +
                endpoints::OrvcliInstallGuideURL());
  auto orgs = auth::GetAvailableOrganizations(ctx);
  if (!orgs) {
    if (!orgs.error().contains("not authenticated")) {
      diagnostics.always("Error: Authentication required for remote artifact verification\n");
      diagnostics.always("Could not auto-detect organization: " + orgs.error().message() + "\n");
      diagnostics.always(
          "Use --parent flag to specify your organization, or run 'orvcli iam organizations list' to see available "
          "organizations.\n");
      return Fail("authentication required but organization detection failed");
    }
    diagnostics.always("Error: Authentication required for remote artifact verification\n");
    diagnostics.always("Not authenticated with orvcli. Run 'orvcli auth login' to authenticate.\n");
    return Fail("authentication required but not authenticated");
  }
  if (orgs->size() == 1) {
    diagnostics.info("Auto-detected organization: " + orgs->front() + "\n");
    return orgs->front();
  }
  if (orgs->empty()) return Fail("no organizations found. Please run 'orvcli auth login' first");
  return Fail("multiple organizations found. Please specify one with --parent:\n  " + strings::Join(*orgs, "\n  "));
}

// One share of a list split among N runs: the inputs whose hash modulo N is I.
struct Shard {
  uint64_t index = 0;
  uint64_t count = 1;
  std::string text() const { return std::to_string(index) + "/" + std::to_string(count); }
};

// The first eight bytes of the reference's SHA-256: the same share on every
// machine, build and run (std::hash promises none of that), and spread over
// the shares however alike the references are (FNV-1a's low bits are not,
// for names that differ in a digit).
uint64_t stableHash(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, digests::Sha256(), nullptr);
  uint64_t h = 0;
  for (int i = 0; i < 8; ++i) h = h << 8 | md[i];
  return h;
}

bool onShard(const Shard& shard, std::string_view reference) { return stableHash(reference) % shard.count == shard.index; }

std::optional<uint64_t> parseCount(std::string_view t) {
  if (t.empty() || t.size() > 6 || t.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::stoull(std::string(t));
}

// "I/N" with 0 <= I < N, or "auto/N" taking I from JOB_COMPLETION_INDEX (a
// Kubernetes Indexed Job's).
Expected<Shard> parseShard(const std::string& text, const std::string& origin) {
  auto slash = text.find('/');
  std::string_view first = std::string_view(text).substr(0, slash);
  auto bad = [&](const std::string& why) -> Expected<Shard> {
    return Fail("invalid value \"" + text + "\" for " + origin + ": " + why);
  };
  if (slash == std::string::npos)
    return bad(first == "auto" ? "give the number of shards, as auto/N" : "want I/N, such as 0/4, or auto/N");
  auto count = parseCount(std::string_view(text).substr(slash + 1));
  if (!count || *count < 1) return bad("the number of shards must be a whole number from 1 to 999999");
  std::optional<uint64_t> index;
  if (first == "auto") {
    std::string env = environment::Get("JOB_COMPLETION_INDEX");
    if (env.empty()) return bad("JOB_COMPLETION_INDEX is not set (auto takes the index of a Kubernetes Indexed Job)");
    index = parseCount(env);
    if (!index) return bad("JOB_COMPLETION_INDEX is \"" + env + "\", not a whole number");
  } else {
    index = parseCount(first);
    if (!index) return bad("the shard index must be a whole number");
  }
  if (*index >= *count)
    return bad("shard index " + std::to_string(*index) + " is not below the number of shards " + std::to_string(*count));
  return Shard{*index, *count};
}

// One input of the run: a path or reference as typed, or an inventory's
// record with the reference it names, or why it names none.
struct Input {
  std::string reference;
  std::string shown;    // as reports and errors show it
  std::string failure;  // non-empty: the record names no reference
  size_t position = 0;  // in the whole list, before any sharding
};

// The paths, then each inventory's records in order; a reference named
// twice is checked once, at its first place (a report keys results by name).
Expected<std::vector<Input>> collectInputs(const std::vector<std::string>& paths,
                                           const std::vector<std::string>& inventories) {
  std::vector<Input> inputs;
  std::unordered_set<std::string> seen;
  auto add = [&](Input in) {
    if (!seen.insert(in.failure.empty() ? in.reference : in.shown).second) return;
    in.position = inputs.size();
    inputs.push_back(std::move(in));
  };
  for (const auto& p : paths) add({p, remote::RedactReference(p), "", 0});
  for (const auto& file : inventories) {
    TRY_ASSIGN(auto inv, inventory::ReadInventoryFile(file));
    for (size_t i = 0; i < inv.records.size(); ++i) {
      auto ref = inventory::ReferenceOf(inv, inv.records[i]);
      if (ref) add({*ref, remote::RedactReference(*ref), "", 0});
      else add({"", file + "#" + std::to_string(i + 1), ref.error().message(), 0});
    }
  }
  return inputs;
}

std::string hexDigest(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, digests::Sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return "sha256:" + out;
}

// The settings that change a verdict: where the vendor's answers come from
// and whose signatures count. Shares checked under other ones must not be joined.
std::string settingsDigest(const std::string& vendorURL) {
  std::string text = "vendor-url=" + vendorURL + "\njava-identity=" + endpoints::JavaCertificateIdentity() +
                     "\npython-identity=" + endpoints::PythonCertificateIdentity() +
                     "\noidc-issuer=" + endpoints::OIDCIssuer() + "\n";
  return hexDigest(text);
}

// Everything the check run takes from its flags (and, through them, from the
// configuration file and the environment), read once before anything runs.
struct CheckOptions {
  std::vector<ReportTarget> reports;
  terminal::ColorMode color = terminal::ColorMode::Auto;
  bool detailed = false;
  bool quiet = false;
  bool strict = false;
  bool verbose = false;  // never with quiet
  bool progress = true;
  std::optional<double> failUnder;
  Duration remoteTimeout{};
  Duration analysisTimeout{};
  Duration imagePullTimeout{};
  analyzer::RunBudgets budgets;
  size_t lookupsInFlight = 32;
  std::vector<std::string> inventories;  // --from-inventory, in flag order
  std::optional<Shard> shard;
  std::string organization;  // --parent
  std::string token, tokenFile, ecosystemsURL;
  CacheOptions cache;
};

// A token from --token, ORVCLI_AUTH_TOKEN or the token file reaches the
// vendor's repository by itself, so a CI job given one needs no orvcli: the
// organisation detection and the login check are then skipped.
bool hasTokenWithoutOrvcli(const Ctx& ctx, const CheckOptions& opts) {
  auto tokens = auth::CreateDefaultCredentialProvider(opts.token, opts.tokenFile, false, nullptr, "");
  return tokens && (*tokens)->GetCredentials(ctx, "").has_value();
}

// The byte budgets from their flags (filled from their TESSARY_ variables by
// the pre-run step). A value that does not parse fails the run: a user who
// sets a budget is not given the default instead.
Expected<analyzer::RunBudgets> readBudgets(const Command& cmd) {
  struct Row {
    const char* flag;
    const char* env;
    uint64_t analyzer::RunBudgets::*field;
  };
  static constexpr Row kRows[] = {
      {"max-extracted-bytes", "TESSARY_MAX_EXTRACTED_BYTES", &analyzer::RunBudgets::extractedBytes},
      {"max-tar-entry-bytes", "TESSARY_MAX_TAR_ENTRY_BYTES", &analyzer::RunBudgets::tarEntryBytes},
      {"max-download-bytes", "TESSARY_MAX_DOWNLOAD_BYTES", &analyzer::RunBudgets::downloadBytes},
      {"max-signature-bytes", "TESSARY_MAX_SIGNATURE_BYTES", &analyzer::RunBudgets::signatureBytes},
  };
  analyzer::RunBudgets budgets;
  for (const auto& row : kRows) {
    TRY_ASSIGN(std::string text, cmd.getString(row.flag));
    auto bytes = ParseByteSize(text);
    if (!bytes)
      return Fail(std::string("invalid value for --") + row.flag + " (or " + row.env + "): " + bytes.error().message());
    budgets.*row.field = *bytes;
  }
  return budgets;
}

// The format of the report on standard output; empty when every report goes
// to a file.
std::string stdoutFormat(const std::vector<ReportTarget>& reports) {
  for (const auto& r : reports)
    if (r.path.empty()) return r.format;
  return {};
}

// Who wrote the reports that say so, and a time stamp only when
// SOURCE_DATE_EPOCH asks for one: otherwise the same input gives the same bytes.
formatter::ReportOrigin reportOrigin() {
  formatter::ReportOrigin origin;
  origin.toolVersion = TESSARY_VERSION;
  std::string epoch = environment::Get("SOURCE_DATE_EPOCH");
  if (!epoch.empty() && epoch.size() <= 18 && epoch.find_first_not_of("0123456789") == std::string::npos)
    origin.timestamp = std::stoll(epoch);
  return origin;
}

// Writes every report: the files first, so that a reader gone from standard
// output does not cost them, then the one on standard output. Only that one
// may have colour.
Status writeReports(const CheckOptions& opts, bool verbose, const std::function<Status(formatter::Formatter&, Writer&)>& render) {
  for (const auto& r : opts.reports) {
    if (r.path.empty()) continue;
    auto fmtr = formatter::New(r.format, verbose, false, opts.detailed, reportOrigin());
    TRY_STATUS(WriteReportFile(r.path, [&](Writer& w) { return render(*fmtr, w); }));
  }
  std::string format = stdoutFormat(opts.reports);
  if (format.empty()) return {};
  auto fmtr = format == "text" ? formatter::NewTextFormatterWithColorSupport(
                                     verbose, terminal::ColorWanted(opts.color, STDOUT_FILENO), opts.detailed, true)
                               : formatter::New(format, verbose, false, opts.detailed, reportOrigin());
  if (auto rendered = render(*fmtr, Stdout()); !rendered) return formatFailure(rendered.error());
  return {};
}

// Rounded as the reports show it, so that a coverage printed as 80.00% is not
// below a gate of 80.
double toHundredths(double v) { return std::round(v * 100) / 100; }

// The gate: after the reports, one line and status 2 when the coverage they
// give is below the threshold.
Status checkGate(const CheckOptions& opts, double coverage) {
  if (!opts.failUnder || toHundredths(coverage) >= toHundredths(*opts.failUnder)) return {};
  (void)Stderr().write(fmt::format("coverage {:.2f}% is below {:.2f}%\n", coverage, *opts.failUnder));
  return Fail(quietExit(2));
}

// The reports of a list's run (or of joined shares), then its verdict: no
// input analysed fails it, as does any failure with --strict; otherwise the
// gate decides. An empty share is no failure: its report says it held nothing.
Status writeJoinedReports(const CheckOptions& opts, bool verbose, const formatter::ResultMap& results) {
  TRY_STATUS(writeReports(opts, verbose, [&](formatter::Formatter& f, Writer& w) { return f.FormatMultiple(w, results); }));
  const size_t failed = results.run ? results.run->failures.size() : 0;
  if (results.empty() && failed > 0) return Fail("no artifacts were successfully analyzed");
  Status gate = results.empty() ? Status{} : checkGate(opts, formatter::ReportedCoverage(results));
  if (opts.strict && failed > 0) {
    (void)Stderr().write("Error: " + std::to_string(failed) + " of " + std::to_string(results.size() + failed) +
                         " inputs could not be analyzed (--strict)\n");
    return Fail(quietExit(1));
  }
  return gate;
}

// The run over a list that may be split: every input of the share in list
// order, the report always the joint one (a share may hold one input or none)
// with the run's record, so that the shares' reports can be joined.
Status checkList(const Ctx& ctx, const Diagnostics& diagnostics, analyzer::Analyzer& analyzer,
                 remote::EcosystemsProxyClient& vendor,
                 const std::vector<Input>& inputs, size_t allInputs, const CheckOptions& opts, bool verbose,
                 const std::vector<std::string>& references, progress::Progress* reporter) {
  formatter::ResultMap results;
  formatter::RunRecord run;
  run.toolVersion = TESSARY_VERSION;
  run.settingsDigest = settingsDigest(vendor.baseURL());
  run.inputs = allInputs;
  if (opts.shard && opts.shard->count > 1) run.shard = opts.shard->text();
  size_t done = 0;
  for (const auto& in : inputs) {
    if (reporter) reporter->SetCount(done++, inputs.size());
    if (!in.failure.empty()) {
      Stderr().write("Error analyzing " + terminal::Sanitize(in.shown) + ":\n  " + terminal::Sanitize(in.failure) + "\n");
      run.failures.push_back({in.position, in.shown, in.failure});
      continue;
    }
    diagnostics.verbose("Analyzing " + in.shown + "...\n");
    auto before = vendor.trouble();
    auto result = analyzer.Analyze(ctx, in.reference);
    if (interrupted()) return Fail(Canceled());
    if (!result) {
      Stderr().write("Error analyzing " + terminal::Sanitize(in.shown) + ":\n");
      displayError(result.error(), references, ErrorLineFollows::No);
      run.failures.push_back({in.position, in.shown, WithPathsRedacted(result.error(), references).message()});
      continue;
    }
    AttachVendorTrouble(before, vendor.trouble(), in.shown, vendor.baseURL(), *result);
    analyzer::AnchorLocations(*result, in.shown);
    results.set(in.shown, std::move(*result), in.position);
  }
  ReportVendorTrouble(vendor.trouble(), vendor.baseURL());
  results.run = std::move(run);
  return writeJoinedReports(opts, verbose, results);
}

Status runCheck(const Ctx& ctx, const std::vector<std::string>& paths, CheckOptions opts) {
  const bool verbose = opts.verbose;
  std::string format = stdoutFormat(opts.reports);
  // The run's one diagnostics sink: every component below prints through it.
  // Decided before the first line: a JSON, YAML or CSV report owns standard
  // output, so whatever a pipeline saves there parses.
  auto diagnostics = std::make_shared<Diagnostics>(verbose);
  diagnostics->setReportIsMachineReadable(!format.empty() && format != "text");
  diagnostics->setQuiet(opts.quiet);
  diagnostics->verbose(std::string("Tessary version ") + TESSARY_VERSION + " (" + TESSARY_REVISION + ")\n");

  // A list that may be split among runs (inventories, or a share of the
  // paths): every input is placed in the whole list, and the run keeps the
  // inputs of its share.
  const bool joinable = !opts.inventories.empty() || opts.shard.has_value();
  std::vector<Input> selected;
  size_t allInputs = 0;
  if (joinable) {
    TRY_ASSIGN(auto inputs, collectInputs(paths, opts.inventories));
    allInputs = inputs.size();
    // A record that names no reference goes by its place in the list, which
    // every machine agrees on (the inventory's path as typed may differ).
    for (auto& in : inputs)
      if (!opts.shard ||
          onShard(*opts.shard, in.failure.empty() ? in.reference : "#" + std::to_string(in.position)))
        selected.push_back(std::move(in));
    if (opts.shard)
      diagnostics->verbose("Shard " + opts.shard->text() + ": " + std::to_string(selected.size()) + " of " +
                           std::to_string(allInputs) + " inputs\n");
  }
  std::vector<std::string> checked = paths;
  if (joinable) {
    checked.clear();
    for (const auto& in : selected)
      if (in.failure.empty()) checked.push_back(in.reference);
  }
  TRY_ASSIGN(auto verdicts, OpenVerdictCache(opts.cache, diagnostics));
  if (verdicts) verdicts->setToolVersion(std::string(TESSARY_VERSION) + " " + TESSARY_REVISION);

  bool needsAuth = false;
  for (const auto& p : checked) needsAuth = needsAuth || requiresAuthentication(p);

  std::string organization = opts.organization;
  if (needsAuth && !hasTokenWithoutOrvcli(ctx, opts)) {
    if (organization.empty()) {
      auto detected = detectOrganization(ctx, *diagnostics);
      if (!detected) return Fail(detected.error());
      organization = *detected;
    }
    if (auto valid = validateAuthentication(ctx, organization); !valid) {
      displayError(valid.error());
      return valid;
    }
  }

  auto provider =
      auth::CreateDefaultCredentialProvider(opts.token, opts.tokenFile, true, diagnostics, organization);
  if (!provider) return Fail(tessary::Error::Wrap(provider.error(), "failed to create authentication provider"));
  auto ecosystemsClient =
      remote::NewEcosystemsProxyClient(opts.ecosystemsURL, *provider, diagnostics);
  ecosystemsClient->SetTimeout(opts.remoteTimeout);
  ecosystemsClient->SetDownloadLimit(opts.budgets.downloadBytes);
  ecosystemsClient->SetSignatureLimit(opts.budgets.signatureBytes);
  ecosystemsClient->SetMaxInFlight(opts.lookupsInFlight);

  auto verifier = verify::NewVerifier({verify::WithDiagnostics(diagnostics)});

  std::shared_ptr<progress::Progress> reporter;
  // Drawn over the text report's terminal, or over nothing when every report
  // goes to a file.
  if (opts.progress && !verbose && !opts.quiet && (format == "text" || format.empty()))
    reporter = progress::New(Stdout());

  std::vector<analyzer::Option> options = {
      analyzer::WithDiagnostics(diagnostics),
      analyzer::WithRemoteTimeout(opts.remoteTimeout),
      analyzer::WithAnalysisTimeout(opts.analysisTimeout),
      analyzer::WithImagePullTimeout(opts.imagePullTimeout),
      analyzer::WithBudgets(opts.budgets),
      analyzer::WithVerifier(verifier),
      analyzer::WithEcosystemsClient(ecosystemsClient),
  };
  if (reporter) options.push_back(analyzer::WithProgress(reporter));
  if (verdicts) options.push_back(analyzer::WithVerdictCache(verdicts));
  auto analyzer = analyzer::Analyzer::NewAnalyzer(options);

  if (joinable)
    return checkList(ctx, *diagnostics, *analyzer, *ecosystemsClient, selected, allInputs, opts, verbose, checked,
                     reporter.get());

  // Each path is analysed as given and shown with a URL's password masked.
  if (paths.size() == 1) {
    const std::string& path = paths.front();
    const std::string shown = remote::RedactReference(path);
    diagnostics->verbose("Analyzing " + shown + "...\n");
    auto before = ecosystemsClient->trouble();
    auto result = analyzer->Analyze(ctx, path);
    if (interrupted()) return Fail(Canceled());
    ReportVendorTrouble(ecosystemsClient->trouble(), ecosystemsClient->baseURL());
    if (!result) {
      displayError(result.error(), paths);
      return Fail(WithPathsRedacted(result.error(), paths));
    }
    AttachVendorTrouble(before, ecosystemsClient->trouble(), shown, ecosystemsClient->baseURL(), *result);
    analyzer::AnchorLocations(*result, shown);
    TRY_STATUS(writeReports(opts, verbose, [&](formatter::Formatter& f, Writer& w) { return f.Format(w, shown, *result); }));
    return checkGate(opts, formatter::ReportedCoverage(*result));
  }

  formatter::ResultMap results;
  size_t failed = 0;
  for (const auto& path : paths) {
    const std::string shown = remote::RedactReference(path);
    diagnostics->verbose("Analyzing " + shown + "...\n");
    auto before = ecosystemsClient->trouble();
    auto result = analyzer->Analyze(ctx, path);
    if (interrupted()) return Fail(Canceled());
    if (!result) {
      Stderr().write("Error analyzing " + terminal::Sanitize(shown) + ":\n");
      displayError(result.error(), paths, ErrorLineFollows::No);
      ++failed;
      continue;
    }
    AttachVendorTrouble(before, ecosystemsClient->trouble(), shown, ecosystemsClient->baseURL(), *result);
    analyzer::AnchorLocations(*result, shown);
    results.set(shown, std::move(*result));
  }
  ReportVendorTrouble(ecosystemsClient->trouble(), ecosystemsClient->baseURL());
  if (results.empty()) return Fail("no artifacts were successfully analyzed");
  TRY_STATUS(writeReports(opts, verbose, [&](formatter::Formatter& f, Writer& w) { return f.FormatMultiple(w, results); }));
  Status gate = checkGate(opts, formatter::ReportedCoverage(results));
  if (opts.strict && failed > 0) {
    // Strict: the others' report is out, but the run did not do all it was asked.
    (void)Stderr().write("Error: " + std::to_string(failed) + " of " + std::to_string(paths.size()) +
                         " paths could not be analyzed (--strict)\n");
    return Fail(quietExit(1));
  }
  return gate;
}

// A percentage from 0 to 100, written as a number ("80", "92.5"); a trailing
// "%" is allowed, as people write percentages.
Expected<double> parseFailUnder(const std::string& text, const std::string& origin) {
  std::string number = text;
  if (!number.empty() && number.back() == '%') number.pop_back();
  char* end = nullptr;
  errno = 0;
  double value = number.empty() || std::isspace(static_cast<unsigned char>(number.front()))
                     ? std::nan("")
                     : std::strtod(number.c_str(), &end);
  if (std::isnan(value) || errno != 0 || end == nullptr || *end != '\0' || value < 0 || value > 100)
    return Fail("invalid value \"" + text + "\" for " + origin + ": want a percentage from 0 to 100");
  return value;
}

// The report flags, which `report merge` shares with the check run: each
// checked here, before anything is analysed, since a mistyped gate or report
// file should not cost a long analysis first. Quiet leaves the report and the
// errors: no diagnostics of any kind.
Status readReportOptions(const Command& cmd, CheckOptions& opts) {
  TRY_ASSIGN(const Flag* output, cmd.definedFlag("output"));
  std::vector<std::string> outputs =
      output->changed() ? output->stringValues() : std::vector<std::string>{output->stringValue()};
  TRY_ASSIGN(opts.reports, ParseReportTargets(outputs));
  for (const auto& r : opts.reports)
    if (!r.path.empty()) TRY_STATUS(CheckReportDirectory(r.path));
  // A standard output closed at start is /dev/null by now: the report would
  // vanish while the run said it succeeded.
  if (!stdoutFormat(opts.reports).empty())
    if (auto open = CheckOutputPath("/dev/stdout"); !open) return Fail(formatFailure(open.error()).error());

  TRY_ASSIGN(std::string colorText, cmd.getString("color"));
  auto color = terminal::ParseColorMode(colorText);
  if (!color) return Fail("invalid value \"" + colorText + "\" for --color: choose auto, always or never");
  opts.color = *color;
  // --no-color is the older spelling of --color never, and wins.
  TRY_ASSIGN(bool noColor, cmd.getBool("no-color"));
  if (noColor) opts.color = terminal::ColorMode::Never;

  TRY_ASSIGN(const Flag* failUnder, cmd.definedFlag("fail-under"));
  if (failUnder->changed()) {
    TRY_ASSIGN(opts.failUnder, parseFailUnder(failUnder->stringValue(), "--fail-under"));
  } else if (std::string env = environment::Get("TESSARY_FAIL_UNDER"); !env.empty()) {
    TRY_ASSIGN(opts.failUnder, parseFailUnder(env, "TESSARY_FAIL_UNDER"));
  }

  TRY_ASSIGN(opts.quiet, cmd.getBool("quiet"));
  TRY_ASSIGN(opts.strict, cmd.getBool("strict"));
  TRY_ASSIGN(opts.detailed, cmd.getBool("detailed"));
  TRY_ASSIGN(bool verbose, cmd.getBool("verbose"));
  opts.verbose = verbose && !opts.quiet;
  return {};
}

// The check run's options, every flag read once; a flag the tree lacks fails
// the run.
Expected<CheckOptions> readCheckOptions(const Command& cmd) {
  CheckOptions opts;
  TRY_STATUS(readReportOptions(cmd, opts));
  TRY_ASSIGN(opts.progress, cmd.getBool("progress"));
  TRY_ASSIGN(opts.remoteTimeout, cmd.getDuration("remote-timeout"));
  TRY_ASSIGN(opts.analysisTimeout, cmd.getDuration("analysis-timeout"));
  TRY_ASSIGN(opts.imagePullTimeout, cmd.getDuration("image-pull-timeout"));
  TRY_ASSIGN(opts.budgets, readBudgets(cmd));
  TRY_ASSIGN(std::string inFlight, cmd.getString("max-lookups-in-flight"));
  if (inFlight.empty() || inFlight.size() > 4 || inFlight.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(inFlight) < 1)
    return Fail("invalid value for --max-lookups-in-flight (or TESSARY_MAX_LOOKUPS_IN_FLIGHT): \"" + inFlight +
                "\" (a number from 1 to 9999)");
  opts.lookupsInFlight = static_cast<size_t>(std::stoi(inFlight));
  TRY_ASSIGN(const Flag* inventories, cmd.definedFlag("from-inventory"));
  if (inventories->changed())
    for (const auto& file : inventories->stringValues()) {
      if (file.empty()) return Fail("--from-inventory needs a file written by tessary inventory");
      opts.inventories.push_back(file);
    }
  TRY_ASSIGN(const Flag* shard, cmd.definedFlag("shard"));
  if (shard->changed()) {
    TRY_ASSIGN(opts.shard, parseShard(shard->stringValue(), "--shard"));
  } else if (std::string env = environment::Get("TESSARY_SHARD"); !env.empty()) {
    TRY_ASSIGN(opts.shard, parseShard(env, "TESSARY_SHARD"));
  }
  TRY_ASSIGN(opts.organization, cmd.getString("parent"));
  TRY_ASSIGN(opts.token, cmd.getString("token"));
  TRY_ASSIGN(opts.tokenFile, cmd.getString("token-file"));
  TRY_ASSIGN(opts.ecosystemsURL, cmd.getString("ecosystems-url"));
  TRY_ASSIGN(opts.cache, ReadCacheOptions(cmd));
  return opts;
}

}  // namespace

Status WriteMergedReports(Command& cmd, const formatter::ResultMap& results) {
  CheckOptions opts;
  TRY_STATUS(readReportOptions(cmd, opts));
  return writeJoinedReports(opts, opts.verbose, results);
}

bool requiresAuthentication(const std::string& path) {
  if (strings::HasPrefix(path, "remote:")) return true;
  for (const auto& marker : {endpoints::VendorRegistryHost() + "/", endpoints::DockerHubHost() + "/",
                             endpoints::ECRHostInfix(), endpoints::GoogleRegistryHost() + "/"}) {
    if (strings::Contains(path, marker)) return true;
  }
  if (analyzer::IsPythonVirtualEnv(path)) return false;
  std::string ext = strings::ToLower(filetypes::Extension(path));
  return ext == ".jar" || ext == ".war" || ext == ".ear" || ext == ".whl";
}

Status validateAuthentication(const Ctx& ctx, const std::string& organization) {
  if (organization.empty()) return {};
  if (LookPath("orvcli").empty()) return Fail(ErrOrvcliNotFound());
  ProcessOptions discardOutput;
  discardOutput.captureStdout = false;
  auto status = RunProcess(ctx, {"orvcli", "auth", "status"}, discardOutput);
  if (!status.ok()) return Fail(ErrNotAuthenticated(status.error));
  return {};
}

std::unique_ptr<Command> NewRootCmd() {
  auto root = std::make_unique<Command>();
  root->use = "tessary [path...]";
  root->shortDesc = "A tool to analyze verification coverage in various artifacts";
  root->longDesc = longDescription();
  root->example = examples();

  auto& persistent = root->persistentFlags();
  auto& local = root->flags();
  persistent.addBool("verbose", "v", false, "Enable verbose output with additional details");
  AddReportFlags(local, "With several paths, fail when any path could not be analyzed");
  local.addBool("progress", "", true, "Show progress indicators during analysis");
  persistent.addString("token", "", "", "Orvane authentication token");
  persistent.addString("token-file", "", "", "Path to file containing Orvane authentication token");
  persistent.addString("ecosystems-url", "", "",
                       "URL for the Zaverazere Rerur (defaults to " + endpoints::DefaultEcosystemsURL() + ")");
  persistent.addString("parent", "", "",
                       "Parent organization for orvcli authentication (use 'orvcli iam organizations list' to see "
                       "available orgs)");
  persistent.addDuration("remote-timeout", "", std::chrono::minutes(5), "Timeout for downloading remote artifacts");
  persistent.addDuration("analysis-timeout", "", std::chrono::minutes(30), "Timeout for analyzing large artifacts");
  persistent.addDuration("image-pull-timeout", "", std::chrono::minutes(10), "Timeout for pulling container images");
  local.addString("max-extracted-bytes", "", "64GiB",
                  "Most bytes all extractions of the run may write together (0: no limit)");
  local.addString("max-tar-entry-bytes", "", "10GiB", "Largest TAR entry that is copied out (0: no limit)");
  local.addString("max-download-bytes", "", "20GiB", "Largest file that is downloaded (0: no limit)");
  local.addString("max-signature-bytes", "", "1MiB",
                  "Largest signature file, certificate or bundle from the vendor's repository (0: as a download)");
  local.addString("max-lookups-in-flight", "", "32",
                  "Most requests to the vendor's repository in flight at once");
  local.addString("from-inventory", "", "",
                  "Check every record of an inventory file written by tessary inventory, repeatable");
  local.addString("shard", "", "",
                  "Check only share I of N of the inputs (I/N, or auto/N for JOB_COMPLETION_INDEX; TESSARY_SHARD)");
  AddCacheFlags(persistent);

  // Every flag but --progress is readable from the process-wide store under
  // its name, for as long as this tree lives.
  for (FlagSet* set : {&persistent, &local}) {
    for (const auto& f : set->flags()) {
      if (f->name() != "progress") config::GlobalStore().bindFlag(f->name(), f);
    }
  }

  root->args = [](Command& cmd, const Command::Args& args) -> Status {
    Flag* inventories = cmd.flag("from-inventory");
    if (args.empty() && !(inventories && inventories->changed())) {
      cmd.printErr(cmd.longDesc + "\n\n");
      return Fail("requires at least 1 path argument");
    }
    return {};
  };

  // Runs before every command, subcommands included: the configuration file
  // and the environment fill the flags the user did not set, the time limits
  // from their TESSARY_ variables among them, before any thread starts.
  root->persistentPreRun = applyConfiguration;

  root->run = [](Command& cmd, const Command::Args& paths) -> Status {
    TRY_ASSIGN(CheckOptions opts, readCheckOptions(cmd));
    auto checked = runCheck(cmd.context(), paths, std::move(opts));
    // Whatever a signal cut short, Execute says so in one line.
    if (!checked && interrupted()) return Fail(quietExit(1));
    return checked;
  };

  root->addCommand(newVersionCmd());
  root->addCommand(newConfigCmd());
  root->addCommand(newInventoryCmd());
  root->addCommand(newCompletionCmd());
  root->addCommand(newReportCmd());
  root->addCommand(newCacheCmd());
  return root;
}

namespace {

// How long the analyses get to unwind after the first signal before the
// process ends without them: well inside the 2 s a user waits for Ctrl-C.
constexpr std::chrono::milliseconds kUnwindGrace{1500};

// SIGQUIT asks for the default death (a core for whoever wants one), but
// only once the run has cleaned up like for any other signal: with its
// default disposition back and unblocked in this thread, raised again.
void endByDefaultActionOf(int sig) {
  if (sig != SIGQUIT) return;
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
}

// Ends the process now: every child process group killed and every temporary
// file still in place removed first, since no destructor runs after this.
[[noreturn]] void endAtOnce(int sig) {
  KillLiveChildren();
  RemoveLiveTemporaries();
  announceInterruption();
  endByDefaultActionOf(sig);
  ::_exit(128 + sig);
}

// Takes the blocked signals on its own thread. The first cancels the run so
// every analysis unwinds through its clean-up; a second one, or analyses
// still running after the grace period, end the process at once.
void watchSignals(sigset_t set, Ctx run) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  interruptingSignal.store(sig);
  run.cancel();
  auto graceSeconds = std::chrono::duration_cast<std::chrono::seconds>(kUnwindGrace);
  timespec grace{static_cast<time_t>(graceSeconds.count()),
                 static_cast<long>(std::chrono::nanoseconds(kUnwindGrace - graceSeconds).count())};
  while (sigtimedwait(&set, nullptr, &grace) < 0 && errno == EINTR) {
  }
  endAtOnce(sig);
}

}  // namespace

int Execute(int argc, char** argv) {
  PrepareProcess();

  // Blocked before any other thread starts, so every thread inherits the mask
  // and only the watcher takes these signals (a closed terminal included).
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Ctx ctx = Ctx::Background().withCancel();
  std::thread(watchSignals, set, ctx).detach();

  std::vector<std::string> args(argv + 1, argv + argc);
  auto root = NewRootCmd();
  int code = root->execute(ctx, args);
  if (int sig = interruptingSignal.load()) {
    announceInterruption();
    // Every analysis has unwound by now and removed what it made.
    endByDefaultActionOf(sig);
    return 128 + sig;
  }
  return code;
}

}  // namespace tessary::cli
