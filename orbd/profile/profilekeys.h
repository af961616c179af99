// The two keys of the profile store: the profile key that seals
// "serdef.dat" and the recovery key of files sealed under it. Both come
// from the root-only key file "/etc/korvalis/bex/profile.keys" when one is
// there, and default to the daemon's long-standing values otherwise, so
// that existing files keep opening. The file holds lines
//   ProfileKey=<32 hexadecimal digits>
//   RecoveryKey=<64 hexadecimal digits>
// ('#' lines and blank lines ignored; a key it does not name keeps its
// default). It is used only when it is a regular file owned by root that
// nobody else may read or write; otherwise it is refused with an ERROR line
// and the defaults stay.
#pragma once

#include <string>
#include <vector>

namespace orb {

struct ProfileKeys {
  std::vector<unsigned char> profileKey;
  std::vector<unsigned char> recoveryKey;

  static constexpr char kDefaultFile[] = "/etc/korvalis/bex/profile.keys";
  static ProfileKeys Defaults();
  // The keys of the file at path (the defaults where it names none).
  static ProfileKeys Load(const std::string& path);
};

}  // namespace orb
