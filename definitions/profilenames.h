#pragma once
// Section and key names of the definitions' profile files that several
// modules read or write: one spelling for all of them.
namespace defnames {
inline constexpr char kDefDates[] = "DefDates";
inline constexpr char kKeyMissing[] = "KeyMissing";
inline constexpr char kCommonHubSection[] = "Binary Hub Files - Common";
inline constexpr char kSharedSection[] = "Korvalis Shared";
}  // namespace defnames
