// Signed definition sets for tests, the demo and benchmarks. The scanning
// daemon and vetool load only sets whose signed guard files check out; this
// build tree's throw-away signer (below a built-in anchor, made at configure
// time) signs the sets mkdefs writes.
#pragma once

#include <string>
#include <vector>

#include "testkit/process.h"

namespace testkit {

// The directory of the throw-away signer (signer.pem, signer.key, CA3.pem),
// "" when this build embeds given anchors and has no signer of its own.
std::string DefsSignerDir();

// Every mkdefs this process and its children run without --sign or
// --unsigned signs with the throw-away signer (KOR_DEFS_SIGNER). The
// end-to-end tests' main calls it before any test runs.
void SignDefinitionSetsByDefault();

// Writes the set dir with mkdefs, EICAR first, signed, dated YYYYMMDD and
// the revision; `options` go before the directory (--list, --callback, ...).
RunResult MakeSignedDefs(const std::string& dir, const std::string& date, int revision,
                         const std::vector<std::string>& options = {});

// YYYYMMDD of `day` in the month `monthsAgo` months before this one.
std::string DateMonthsAgo(int monthsAgo, int day);

// "Jan" to "Dec" for a YYYYMMDD date.
std::string MonthAbbrev(const std::string& date);

// The definitions tools' sequence number of a set dated YYYYMMDD, revision 1.
std::string DefsSequence(const std::string& date);

// The "CurDefs=" value of definfo.dat in the store `storeDir`, "" without one.
std::string StoreCurDefs(const std::string& storeDir);

}  // namespace testkit
