#pragma once
// Small helpers shared by the archive analyses (ZIP, TAR, APK, directories).

#include <string>

#include "analyzer/analyzer.h"
#include "analyzer/result.h"
#include "platform/error.h"

namespace tessary::analyzer {

// The analysis' temporary storage could not be made or written (a missing,
// read-only or full temporary directory). That is no fault of one archive:
// it ends the whole analysis, at any depth, instead of leaving an archive
// out of an otherwise clean report. Marking keeps the text and the chain.
Error temporaryStorageFailure(Error err);
// The innermost marked failure in `err`'s chain (empty when there is none),
// so that parents hand it on as it was, without their own wrapping. A used-up
// run budget (BudgetExceeded) counts as marked: it too ends the analysis; and
// so does running out of descriptors, as DescriptorShortageError.
Error temporaryStorageFailureIn(const Error& err);

// True when writing failed because the file system is full (or the quota
// used up).
bool isDiskFull(const Error& err);
// The failure of copying `archive`'s contents out: a full disk reads
// "insufficient disk space: Cannot extract <archive>", marked as above.
Error diskFullFailure(const std::string& archive);

}  // namespace tessary::analyzer
