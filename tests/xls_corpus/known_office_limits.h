#pragma once
// Kept apart from the test's own file: moc does not read raw string literals.

#include "corpus/sweep_outcomes.h"

#include <QRegularExpression>

namespace xlssweep {

// What LibreOffice itself cannot write to .xls, or its sheet import cannot carry:
// the office engine's known limits, each matched narrowly so that any other
// difference still fails the sweep.
inline QList<sweep::KnownDifference> knownOfficeLimits()
{
    using R = QRegularExpression;
    return {
        {R(R"(cached text results of \d+ formulas: exp 'text' got 'the number 0')"),
         "the .xls export caches some text results as 0; the formulas are kept and recalculate on open"},
        {R(R"(LibreOffice cell: exp ['"]\{?=.* got '=NA\(\)'$)"),
         "the .xls export writes =NA() for a formula it cannot encode (error constants, macro and unknown functions)"},
        {R(R"(sjs_named_ranges_2011\.xlsx.*LibreOffice cell: exp '=[^']*col2_[^']*' got '=[^']*"col2_")"),
         "col2_ has no definition in its book, and the .xls export writes an undefined name as text"},
        {R(R"(LibreOffice cell: exp '=\(#NAME\?;[^']*\)' got '=\(;[^']*\)')"),
         "the .xls export cannot write an error constant inside a reference union"},
        {R(R"(value of =GETPIVOTDATA\()"), "the office's sheet import does not carry pivot tables"},
    };
}

} // namespace xlssweep
