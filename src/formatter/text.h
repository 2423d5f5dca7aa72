#pragma once
// The text formatter with the terminal's colour support given by the caller
// instead of detected, so both forms of the report can be produced anywhere.

#include <memory>

#include "formatter/formatter.h"

namespace tessary::formatter {

// Like NewTextFormatter, with `colorSupported` standing for the terminal's
// colour support: escape sequences are written when useColor and
// colorSupported are both on.
std::unique_ptr<Formatter> NewTextFormatterWithColorSupport(bool verbose, bool useColor, bool detailed, bool colorSupported);

}  // namespace tessary::formatter
