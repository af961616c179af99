// Profiles through the update policy's extraction (the XSLT processor with
// file and network access forbidden) and the wrapping for the translator.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tfman/settings/tfpolicy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string profile(reinterpret_cast<const char*>(data), size);
  std::string policy;
  const int result = tfman::extractTfPolicy(profile, &policy);
  if (result != 0 && !policy.empty()) __builtin_trap();
  std::string wrapped;
  const std::string& text = result == 0 ? policy : profile;
  if (tfman::wrapTfPolicyAsProfile(text, &wrapped) && wrapped.size() != text.size() + 19) __builtin_trap();
  std::string hash;
  tfman::computeTfPolicyHash(text, &hash);
  if (hash.size() != 32) __builtin_trap();
  return 0;
}
