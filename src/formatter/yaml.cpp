#include "platform/document.h"
#include "formatter/formatter.h"
#include "formatter/report.h"

namespace tessary::formatter {

namespace {

// The document goes out in pieces as it is made (nested records are built
// only while they are written); the writer's first error is returned as it is.
class YAMLFormatter final : public Formatter {
public:
  YAMLFormatter(bool verbose, bool detailed) : verbose_(verbose), detailed_(detailed) {}

  Status Format(Writer& w, const std::string& artifact, const analyzer::Result& result) override {
    return doc::WriteYAML(w, SingleReport(artifact, result, detailed_, KeyStyle::YAML));
  }

  Status FormatMultiple(Writer& w, const ResultMap& results) override {
    return doc::WriteYAML(w, MultipleReport(results, verbose_, detailed_, KeyStyle::YAML));
  }

private:
  bool verbose_;
  bool detailed_;
};

}  // namespace

std::unique_ptr<Formatter> NewYAMLFormatter(bool verbose, bool detailed) {
  return std::make_unique<YAMLFormatter>(verbose, detailed);
}

}  // namespace tessary::formatter
