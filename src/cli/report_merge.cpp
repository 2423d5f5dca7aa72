// tessary report merge: the detailed JSON reports of the shares of one list
// joined into the report one run over the whole list writes.

#include <map>

#include "cli/report_targets.h"
#include "cli/root.h"
#include "formatter/formatter.h"
#include "platform/files.h"
#include "platform/json_read.h"

namespace tessary::cli {
namespace {

using nlohmann::json;

// A report is read whole; this bounds a wrong file, not a real report (a
// detailed report of 100,000 records is a few hundred MiB at most).
constexpr size_t kMaxReportBytes = size_t{4} << 30;

// A member that is missing or of another type reads as the empty string, and so does every member
// of an `o` that is no object, since find then gives end(). Callers cannot tell absent from empty.
std::string text(const json& o, const char* key) {
  auto at = o.find(key);
  return at != o.end() && at->is_string() ? at->get<std::string>() : std::string();
}

// Takes integers and floating-point numbers alike; anything else reads as 0.
double number(const json& o, const char* key) {
  auto at = o.find(key);
  return at != o.end() && at->is_number() ? at->get<double>() : 0;
}

// The array `key` of `o`, each item read by `read`; none when it is missing.
template <typename Read>
auto listOf(const json& o, const char* key, Read read) {
  // decltype only takes the type `read` returns; `read` is not called on `o` itself.
  std::vector<decltype(read(o))> out;
  if (auto at = o.find(key); at != o.end() && at->is_array())
    for (const auto& item : *at) out.push_back(read(item));
  return out;
}

std::vector<analyzer::VerificationMethod> methods(const json& o) {
  // Lookup is case-sensitive: the members of these entries are capitalised, unlike those of the
  // records around them.
  return listOf(o, "verificationMethods", [](const json& m) {
    return analyzer::VerificationMethod{text(m, "Type"), text(m, "Location"), text(m, "Path"), text(m, "Details")};
  });
}

std::vector<analyzer::VerificationError> errors(const json& o) {
  return listOf(o, "verificationErrors", [](const json& e) {
    return analyzer::VerificationError{text(e, "Type"), text(e, "Message"), text(e, "Remediation"), text(e, "Path")};
  });
}

// Declared ahead because the two call each other: readEvidence passes `nested` to listOf, and
// `nested` calls readEvidence for its own children. The recursion ends at a record without
// nestedResults.
analyzer::NestedResult nested(const json& o);

// What a result's record and a nested record both carry.
template <typename Record>
void readEvidence(const json& o, Record& r) {
  r.Details = text(o, "details");
  r.Coordinates = text(o, "coordinates");
  r.NestedResults = listOf(o, "nestedResults", nested);
  r.VerificationMethods = methods(o);
  r.VerificationErrors = errors(o);
}

analyzer::NestedResult nested(const json& o) {
  analyzer::NestedResult n;
  n.Path = text(o, "path");
  n.Location = text(o, "location");
  n.VerificationCoverage = number(o, "verificationCoverage");
  n.VerificationMethod = text(o, "verificationMethod");
  readEvidence(o, n);
  return n;
}

// A result from its record in a joinable report, which carries every member
// a report of any format is written from.
analyzer::Result resultOf(const json& o) {
  analyzer::Result r;
  r.VerificationCoverage = number(o, "artifactVerificationCoverage");
  r.PrimaryMethod = text(o, "primaryMethod");
  readEvidence(o, r);
  // Counted is assigned only when the member is an object. Inside it a missing number is 0, so
  // {"items": 12} gives 12 items and 0 verified.
  if (auto at = o.find("countedItems"); at != o.end() && at->is_object())
    r.Counted = analyzer::ItemCount{static_cast<int>(number(*at, "items")), static_cast<int>(number(*at, "verified"))};
  return r;
}

// Returns nullopt instead of 0 on bad input, because 0 is the list's first place. A negative
// number, 3.0 and "3" are all refused.
std::optional<size_t> position(const json& o) {
  auto at = o.find("position");
  if (at == o.end() || !at->is_number_unsigned()) return std::nullopt;
  return at->get<size_t>();
}

struct Share {
  // Kept beside the document so that errors can name the report a record came from.
  std::string file;
  json doc;
};

Expected<Share> readShare(const std::string& file) {
  auto body = ReadFileLimited(file, kMaxReportBytes, FileKinds::AnyReadable);
  if (!body) return Fail(Error::Wrap(body.error(), "cannot read shard report " + file));
  auto doc = ParseJSON(*body);
  if (!doc) return Fail(Error::Wrap(doc.error(), "shard report " + file + " is cut short or not JSON"));
  // For a document that is no object, `run` is only a placeholder: the first test below ends the
  // condition before it is dereferenced.
  auto run = doc->is_object() ? doc->find("run") : doc->end();
  // The checks sameRun and merge rely on: both index "run" and "results" in const documents, where
  // operator[] requires the key to exist.
  if (!doc->is_object() || run == doc->end() || !run->is_object() || !doc->contains("results") ||
      !(*doc)["results"].is_array())
    return Fail("shard report " + file +
                " is no joinable report: write each shard's with -o json=FILE --detailed and --shard or --from-inventory");
  return Share{file, std::move(*doc)};
}

// What one share says of the whole run must be what the first one says.
Status sameRun(const Share& first, const Share& other) {
  const json& a = first.doc["run"];
  const json& b = other.doc["run"];
  if (text(a, "toolVersion") != text(b, "toolVersion"))
    return Fail("shard reports of different tessary versions: " + first.file + " (" + text(a, "toolVersion") +
                ") and " + other.file + " (" + text(b, "toolVersion") + ")");
  if (text(a, "settingsDigest") != text(b, "settingsDigest"))
    return Fail("shard reports checked with different settings (vendor URL or expected identities): " + first.file +
                " and " + other.file);
  // A missing count compares as null, so two reports that both lack it pass here; merge then
  // refuses the first one.
  if (a.value("inputs", json()) != b.value("inputs", json()))
    return Fail("shard reports over different lists of inputs: " + first.file + " and " + other.file);
  return {};
}

Status merge(Command& cmd, const std::vector<std::string>& files) {
  std::vector<Share> shares;
  for (const auto& f : files) {
    TRY_ASSIGN(auto share, readShare(f));
    // Comparing each share with the first is enough, as equality with it makes them all equal to
    // one another.
    if (!shares.empty()) TRY_STATUS(sameRun(shares.front(), share));
    shares.push_back(std::move(share));
  }
  // Taken after the loop, since push_back may move the shares. From here on `shares` must not
  // change: this reference and the pointers in `placed` lead into it.
  const json& firstRun = shares.front().doc["run"];
  auto inputsAt = firstRun.find("inputs");
  if (inputsAt == firstRun.end() || !inputsAt->is_number_unsigned())
    return Fail("shard report " + shares.front().file + " does not say how many inputs the run has");
  const size_t inputs = inputsAt->get<size_t>();

  // Every place of the list taken exactly once, by a result or a failure.
  struct Placed {
    // Borrowed from `shares`. A taken place has `file` set and exactly one of `record` and
    // `failure`.
    const json* record = nullptr;
    const json* failure = nullptr;
    const std::string* file = nullptr;
  };
  // Ordered by position, so the joined report follows the list whatever order the files are given
  // in.
  std::map<size_t, Placed> placed;
  auto take = [&](const json& item, bool failure, const std::string& file) -> Status {
    auto at = position(item);
    // With 4 inputs the valid positions are 0 to 3. This bound is also what lets the count below
    // prove that no place is empty.
    if (!at || *at >= inputs) return Fail("shard report " + file + " has a record without a valid position");
    Placed& p = placed[*at];
    // placed[] has just created an entry for a new position, with `file` null; a set `file` means
    // an earlier record took the place.
    if (p.file)
      return Fail("input " + std::to_string(*at) + " is in both " + *p.file + " and " + file +
                  ": is one shard's report given twice?");
    p = {failure ? nullptr : &item, failure ? &item : nullptr, &file};
    return {};
  };
  for (const auto& share : shares) {
    for (const auto& r : share.doc["results"]) TRY_STATUS(take(r, false, share.file));
    // failedInputs may be absent, which counts as no failures.
    if (auto f = share.doc["run"].find("failedInputs"); f != share.doc["run"].end() && f->is_array())
      for (const auto& item : *f) TRY_STATUS(take(item, true, share.file));
  }
  // Positions are distinct and below `inputs`, so equal counts mean every place is filled. A run
  // of 0 inputs passes and gives an empty report.
  if (placed.size() != inputs) {
    // Finds the first gap: with places 0, 1 and 3 of 5 filled it stops at 2. It ends below
    // `inputs`, because fewer places than that are filled.
    size_t missing = 0;
    while (placed.count(missing)) ++missing;
    return Fail("the shard reports hold " + std::to_string(placed.size()) + " of " + std::to_string(inputs) +
                " inputs (input " + std::to_string(missing) + " is in none): a shard's report is missing or cut short");
  }

  formatter::ResultMap results;
  formatter::RunRecord run;
  run.toolVersion = text(firstRun, "toolVersion");
  run.settingsDigest = text(firstRun, "settingsDigest");
  // run.shard stays unset, as checkList leaves it for a run that is not split.
  run.inputs = inputs;
  for (const auto& [at, p] : placed) {
    if (p.failure) {
      // Failures keep their position and still count towards the verdict, so --strict fails the
      // joined run as it would a single one.
      run.failures.push_back({at, text(*p.failure, "input"), text(*p.failure, "error")});
      continue;
    }
    results.set(text(*p.record, "artifact"), resultOf(*p.record), at);
  }
  results.run = std::move(run);
  // Reads the report flags from `cmd`, writes the reports and returns the verdict of the gate and
  // --strict as this command's status.
  return WriteMergedReports(cmd, results);
}

std::unique_ptr<Command> newMergeCmd() {
  auto cmd = std::make_unique<Command>();
  cmd->use = "merge REPORT.json...";
  cmd->shortDesc = "Join the detailed JSON reports of shards into one report";
  cmd->longDesc =
      "Join the detailed JSON reports that the shards of one check run wrote (--shard I/N or\n"
      "--from-inventory, with -o json=FILE --detailed) into the report one run over all inputs\n"
      "writes, in any format, with the coverage gate. Reports of other tessary versions or\n"
      "settings, and an incomplete set of shards, are refused.";
  cmd->args = [](Command&, const Command::Args& args) -> Status {
    // merge takes shares.front() unchecked, so it depends on this refusal of an empty list.
    if (args.empty()) return Fail("requires at least 1 report");
    return {};
  };
  // WriteMergedReports looks these flags up by name. It also reads "verbose", which comes from the
  // root command's persistent flags, so this command has to hang in that tree.
  AddReportFlags(cmd->flags(), "Fail when any input could not be analyzed");
  cmd->run = [](Command& self, const Command::Args& args) -> Status { return merge(self, args); };
  return cmd;
}

}  // namespace

// Only groups subcommands: it sets no `run` of its own, and the work is done by `merge`.
std::unique_ptr<Command> newReportCmd() {
  auto cmd = std::make_unique<Command>();
  cmd->use = "report";
  cmd->shortDesc = "Work with reports of check runs";
  cmd->addCommand(newMergeCmd());
  return cmd;
}

}  // namespace tessary::cli
