// What a server offers for the content type "virusdefs", as this engine
// stand-in and the test server lay it out below the server's path: the text
// file "virusdefs/offer", one package a line,
//   full SEQUENCE PACKAGE FILE...
//   micro FROM SEQUENCE PACKAGE FILE...
// and each package's files in "virusdefs/PACKAGE/". SEQUENCE is the
// sequence number of the definitions the package brings, counted as the
// definitions callback counts a set's date ((year - 2000) x 10^7 + month x
// 10^5 + day x 1000 + revision); FROM is the one a micro-definitions package
// starts from: the binary hub's when the package carries "hub.scr" (hub
// deltas), the current set's otherwise (direct deltas). Fields are separated
// by blanks; empty lines and lines starting with '#' are skipped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tfxstandin {

inline constexpr char kOfferPath[] = "virusdefs/offer";
inline constexpr char kOfferDir[] = "virusdefs";
// Limits of what an offer may hold.
inline constexpr size_t kOfferMaxBytes = 64 * 1024;
inline constexpr size_t kOfferMaxPackages = 256;
inline constexpr size_t kOfferMaxFiles = 256;
inline constexpr uint64_t kOfferMaxSequence = 0xFFFFFFFFull;

struct OfferedPackage {
  bool micro = false;
  uint64_t from = 0;      // micro only
  uint64_t sequence = 0;  // what it brings
  std::string name;
  std::vector<std::string> files;

  // A micro-definitions package carrying hub deltas (it has "hub.scr").
  bool HubDeltas() const;
};

// What the definitions callback reported installed at ComponentSync.
struct InstalledDefs {
  uint64_t current = 1;    // 1: unknown
  uint64_t hub = 1;
  std::string hubVersion;  // "MicroDefsB.Error" or empty: the hub is not usable
};

// A name the offer may use for a package or a file: one plain component.
bool PlainContentName(std::string_view name);

// False with a reason (and the line number) for text it cannot take.
bool ParseOffer(std::string_view text, std::vector<OfferedPackage>* packages, std::string* error);

// The package that brings the newest definitions beyond what is installed:
// a micro-definitions package starting from what is installed, while the
// hub is usable and `fullOnly` is false; else the newest full set newer than
// the current one (any, when the current one is unknown). Null: nothing to do.
const OfferedPackage* ChoosePackage(const std::vector<OfferedPackage>& packages, const InstalledDefs& installed,
                                    bool fullOnly);

}  // namespace tfxstandin
