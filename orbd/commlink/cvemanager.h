// The daemon's one communication context: made once at start-up, when the
// link settings file "kolink.xml" of the configuration directory is fed into
// its new communicator; handed to whoever needs the communicator; released
// at shutdown after the communicator has stopped.
#pragma once

#include <string>

#include "orbd/commlink/communicationcontext.h"

namespace orb {

class ClientManager;

class CVEManager {
 public:
  // The context, made on the first call; null for a null manager, when it
  // cannot be made, or when it ended without a communicator (a context the
  // daemon could not use).
  static commlink::CommunicationContext* CreateClientContext(ClientManager* manager);
  static commlink::CommunicationContext* GetClientContext();
  static void ReleaseClientContext();
};

}  // namespace orb
