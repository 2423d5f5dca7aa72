#include "analyzer/archive_support.h"

#include <cerrno>

#include "platform/budget.h"
#include "platform/errno.h"

namespace tessary::analyzer {
namespace {

struct TemporaryStorageMark {};

}  // namespace

Error temporaryStorageFailure(Error err) {
  std::string text = err.message();
  return Error::Typed(TemporaryStorageMark{}, std::move(text), std::move(err));
}

Error temporaryStorageFailureIn(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    if (e.find<TemporaryStorageMark>() && !e.cause().find<TemporaryStorageMark>()) return e;
  }
  // A used-up budget of the run ends it the same way, wherever it was met,
  // with the budget's own text (which names the setting that raises it).
  for (Error e = err; e; e = e.cause()) {
    if (e.find<BudgetExceeded>() && !e.cause().find<BudgetExceeded>()) return temporaryStorageFailure(e);
  }
  // So do descriptors run out: the archive whose file could not be opened
  // is fine, and the next one would fail the same way. The text names the
  // limit, not the temporary file that happened to meet it.
  if (int code = DescriptorShortageIn(err)) return temporaryStorageFailure(DescriptorShortageError(code));
  return {};
}

bool isDiskFull(const Error& err) {
  // Decided on the failures' codes, never on their texts, which hold names
  // taken from archives.
  for (Error e = err; e; e = e.cause()) {
    const auto* sys = e.find<SystemErrorInfo>();
    if (!sys) break;
    if (sys->code == ENOSPC || sys->code == EDQUOT) return true;
  }
  return false;
}

Error diskFullFailure(const std::string& archive) {
  return temporaryStorageFailure(Error::New("insufficient disk space: Cannot extract " + archive));
}

}  // namespace tessary::analyzer
