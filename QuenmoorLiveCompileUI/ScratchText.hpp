#pragma once

// Text services of the scratchpad model: line breaks of loaded files, and numbers written the same way
// whatever the process locale (Qt sets the C locale from the environment, where printf-style formatting
// would write "5,00"). The editor's own positions and selections are ScratchTextView's.

#include <QString>

namespace QuenmoorLiveCompileUI {

/// Carriage return with line feed, lone carriage returns and the Unicode line and paragraph separators
/// become line feeds: what the editor would make of them, so that a loaded file does not look edited.
QString normalizedLineBreaks(const QString& text);

/// `value` with exactly two decimals and a full stop ("5.00", "-0.50"); "nan" and "inf" as such.
QString fixedTwoDecimals(double value);

} // namespace QuenmoorLiveCompileUI
