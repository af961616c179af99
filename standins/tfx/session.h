// The session file tfxsim plays: key=value lines.
//   component=MONIKER        the component's identifier
//   version=TEXT             its version text
//   metadata=TEXT            the metadata text (nometadata=1: none sent)
//   input=MONIKER NUMBER     an entry of the input sequence data list
//   package=MONIKER NUMBER   the package's sequence data
//   file=NAME                the downloaded file's name
//   type=TYPE                content type of the delta variables (virusdefs)
//   hub=DIR, cur=DIR         trees copied after PrePackage where
//                            <TYPE>HUBDELTADIR and <TYPE>CURDELTADIR point
//   full=DIR                 a full set copied where <TYPE>HUBDELTADIR points
//   events=WORD...           sync, presession, postsession, pre, copy, post or
//                            a number; default "sync pre copy post post" for
//                            a "MicroDefsB." version, else "sync pre copy post"
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sdk/cx/include/cx_types.h"

namespace tfxstandin {

struct SequenceEntry {
  std::string moniker;
  uint64_t number = 0;
};

struct Session {
  std::string component;
  std::string version;
  bool hasMetadata = true;
  std::string metadata;
  std::vector<SequenceEntry> inputs;
  bool hasPackage = false;
  SequenceEntry package;
  std::string fileName;
  std::string contentType = "virusdefs";
  std::string hubTree, curTree, fullTree;
  std::vector<std::string> events;
};

// Reads the session text; false with a reason for a line it cannot take.
bool ParseSession(const std::string& text, Session* session, std::string* error);

bool ParseMonikerText(const std::string& text, _KORCXGUID* id);
std::string MonikerOf(const _KORCXGUID& id);

}  // namespace tfxstandin
