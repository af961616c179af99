// Publishing definitions for the test server's content directory in the
// layout of offer.h, for tests, the demo and benchmarks: a package's files
// are copied into CONTENT/virusdefs/NAME/ and its line appended to
// CONTENT/virusdefs/offer.
#pragma once

#include <cstdint>
#include <string>

namespace tfxstandin {

// The sequence number of the set in `setDir`, from its catalog's [verInfo]
// "Date=YYYYMMDD.RRR": (year - 2000) x 10^7 + month x 10^5 + day x 1000 +
// revision; 0 when there is none.
uint64_t SetSequence(const std::string& setDir);
// Its name "YYYYMMDD.RRR" ("" when there is none).
std::string SetName(const std::string& setDir);

// A full set; `name` may be empty (then the set's name and ".full").
bool PublishFullSet(const std::string& content, const std::string& setDir, std::string name, std::string* error);
// A micro-definitions package (mdwrite's patch directory) from the set
// `fromSet` (the binary hub's set for hub deltas) to `toSet`; `name` may be
// empty (then "FROM-TO.micro").
bool PublishMicroPackage(const std::string& content, const std::string& fromSet, const std::string& toSet,
                         const std::string& patchDir, std::string name, std::string* error);

}  // namespace tfxstandin
