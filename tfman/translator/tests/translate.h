// Runs one build's translator on a document for the unit tests.
#pragma once

#include <sstream>
#include <string>

#include "tfman/translator/translator.h"

#ifndef KOR_PT_SB
#error "KOR_PT_SB must tell the tests which build they run against"
#endif

inline constexpr bool kSbBuild = KOR_PT_SB != 0;

struct GrcResult {
  bool ok = false;
  std::string text;    // the settings text after "[KEYS]\n"
  std::string reason;  // why it failed
};

inline GrcResult Grc(const std::string& document) {
  std::ostringstream out;
  GrcResult r;
  r.ok = PolicyTranslator::TranslatePolicyToStream(document.data(), document.size(), out, &r.reason);
  r.text = out.str();
  if (r.text.starts_with("[KEYS]\n")) r.text.erase(0, 7);
  return r;
}

// A document of one policy: <Profile>body</Profile>.
inline std::string Profile(const std::string& body) { return "<Profile>" + body + "</Profile>"; }
