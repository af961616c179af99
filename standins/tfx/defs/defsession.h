// One definitions update as the update engine runs it, shared by the engine
// stand-in's session (libtfx, inside the update plug-in) and the update
// client stand-in vel. The definitions callback does all the installing:
//   1. the server's offer ("virusdefs/offer", offer.h) is fetched;
//   2. a callback object gets ComponentSync for the HubDefs component, whose
//      outputs tell what is installed (current and hub sequence numbers, the
//      hub's version), then PreSession;
//   3. the package that brings newer definitions is chosen (offer.h): a
//      micro-definitions package goes to that same object (its mode follows
//      the "MicroDefsB." version), a full set to a new object, which gets its
//      own ComponentSync first; PrePackage names the directories through the
//      <TYPE>HUBDELTADIR and <TYPE>CURDELTADIR variables, the package's files
//      are fetched there, then PostPackage (twice for micro-definitions);
//   4. when a micro-definitions package fails and the callback asks for full
//      definitions (sequence 1), the newest full set newer than what was
//      installed follows at once, when the server offers one;
//   5. PostSession; when new definitions were installed, ProductControl
//      "NewPatternFile" tells the scanning daemon.
// The session's result is the callback's answer: KORCX_S_OK when a package
// installed definitions, tfx::KORCX_S_NO_UPDATES when nothing newer was
// offered (or the callback installed nothing), else the failing code.
#pragma once

#include <functional>
#include <string>

#include "sdk/tfx/include/tfx_interfaces.h"
#include "standins/tfx/contentfetch.h"

namespace tfxstandin {

// The two components of the content type "virusdefs" and the metadata the
// callback receives with every notification.
inline constexpr char kCurDefsMoniker[] = "{5C2F0E61-8B7A-4D3E-9A41-0F6B2C7D8E01}";
inline constexpr char kHubDefsMoniker[] = "{5C2F0E62-8B7A-4D3E-9A41-0F6B2C7D8E02}";
std::string DefinitionsMetadata();

struct DefsSessionSetup {
  ServerFields server;                           // where the offer and packages come from
  FetchTrust trust;
  std::string downloadDir;                       // the offer is fetched into a new directory below it
  std::function<void(const std::string&)> log;  // one line per step; may be empty
};

struct DefsSessionOutcome {
  KORCXRESULT result = 0;
  bool installed = false;  // new definitions were installed
  std::string detail;      // what decided the result
};

DefsSessionOutcome RunDefinitionsSession(const DefsSessionSetup& setup);

}  // namespace tfxstandin
