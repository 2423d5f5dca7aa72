#pragma once
// Inventory generators: each lists the Java or Python artifacts one
// repository holds (JFrog Artifactory through AQL, a Cloudsmith repository
// through its package API, a plain HTTP directory through its listing) as
// records of text keys and values. They analyse and verify nothing.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/diagnostics.h"
#include "platform/duration.h"
#include "platform/error.h"

namespace tessary::inventory {

// One artifact: text keys mapped to text values, kept sorted by key. A flat
// vector rather than a map: an inventory may hold 100,000 of them.
class Record {
public:
  using Field = std::pair<std::string, std::string>;

  Record() = default;
  Record(std::initializer_list<Field> fields);

  void reserve(size_t fields) { fields_.reserve(fields); }
  // Sets `key` (replacing an earlier value).
  void set(std::string key, std::string value);
  // The value of `key`, or "" when it has none.
  const std::string& get(std::string_view key) const;
  bool has(std::string_view key) const;
  // The fields in key order.
  const std::vector<Field>& fields() const { return fields_; }

  bool operator==(const Record&) const = default;

private:
  std::vector<Field> fields_;
};

using Records = std::vector<Record>;

class Generator {
public:
  virtual ~Generator() = default;
  // Lists the repository; the records in the order the service gave them
  // (empty when none matched). Fails when a request fails, the service
  // answers other than 200 or its answer cannot be read.
  virtual Expected<Records> Generate(const Ctx& ctx) = 0;
};

// What every generator holds.
struct BaseGenerator {
  std::string RepoURL;        // the service URL of the reference
  std::string EcosystemType;  // as the command passed it
  std::shared_ptr<const Diagnostics> diagnostics;
  Duration RequestTimeout{};  // each request's limit (zero or less: none)

  bool Verbose() const { return diagnostics->isVerbose(); }
  // The whole generation's limit: ten minutes, or the request limit when longer.
  Duration GenerationTimeout() const;
};

// The generators for a "jfrog:", "cloudsmith:" or "remote:" reference and an
// ecosystem ("java" or "python", any letter case), each request limited to
// `requestTimeout` (zero or less: none). They fail when the reference does
// not parse, names another service, or the ecosystem is neither.
Expected<std::unique_ptr<Generator>> NewJFrogGenerator(const std::string& reference, const std::string& ecosystem,
                                                       std::shared_ptr<const Diagnostics> diagnostics,
                                                       Duration requestTimeout);
Expected<std::unique_ptr<Generator>> NewCloudsmithGenerator(const std::string& reference,
                                                            const std::string& ecosystem,
                                                            std::shared_ptr<const Diagnostics> diagnostics,
                                                            Duration requestTimeout);
Expected<std::unique_ptr<Generator>> NewGenericGenerator(const std::string& reference, const std::string& ecosystem,
                                                         std::shared_ptr<const Diagnostics> diagnostics,
                                                         Duration requestTimeout);

}  // namespace tessary::inventory
