// The server's offer as the engine stand-in reads it: parsed, and a package
// chosen for a few installed states.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "standins/tfx/defs/offer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<tfxstandin::OfferedPackage> packages;
  std::string error;
  if (!tfxstandin::ParseOffer(std::string_view(reinterpret_cast<const char*>(data), size), &packages, &error))
    return 0;
  for (const auto& installed : {tfxstandin::InstalledDefs{}, tfxstandin::InstalledDefs{240131001, 240131001, "MicroDefsB.Jan"}}) {
    const tfxstandin::OfferedPackage* chosen = tfxstandin::ChoosePackage(packages, installed, false);
    if (chosen && (chosen->files.empty() || !tfxstandin::PlainContentName(chosen->name))) __builtin_trap();
  }
  return 0;
}
