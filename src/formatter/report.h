#pragma once
// Building blocks shared by the report formatters: the JSON/YAML report
// records as document trees, and Go-style fixed-point number text.
// Internal to the formatter folder.

#include <string>

#include "analyzer/result.h"
#include "platform/document.h"
#include "formatter/formatter.h"

namespace tessary::formatter {

// JSON writes nested records with their own key names and leaves empty
// optional members out; YAML writes every member under its lower-cased field
// name.
enum class KeyStyle { JSON, YAML };

// The report of one result: artifact and overall coverage, or with `detailed`
// the full artifact record with its nested tree.
doc::Value SingleReport(const std::string& artifact, const analyzer::Result& result, bool detailed, KeyStyle style);

// The joint report of several results, built on their tally.
doc::Value MultipleReport(const ResultMap& results, bool verbose, bool detailed, KeyStyle style);

// `v` with `decimals` digits after the point, as printf's %.Nf; NaN and
// infinities as Go prints them ("NaN", "+Inf", "-Inf").
std::string Fixed(double v, int decimals);

// Share of fully verified results in percent; 0 when there are none.
double FullyVerifiedPercent(int fully, size_t total);

}  // namespace tessary::formatter
