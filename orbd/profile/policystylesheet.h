// The stylesheet that turns the stored profile into the location policy
// every plug-in receives: a "Profile" element with the root's attributes,
// the root-level policy elements and those of the current location, each
// link replaced by the "GlobalGroups" entries it names.
//
// The location name is never part of the stylesheet text: it is the
// string parameter kLocationParameter, so whatever the server calls a
// location stays a string value to compare with.
#pragma once

#include <string>

namespace orb {

inline constexpr char kLocationParameter[] = "currentLocation";

// The twelve policy element names joined by '|', in their order.
const std::string& PolicySelectionList();
// The whole stylesheet text (built once).
const std::string& PolicyStylesheet();

}  // namespace orb
