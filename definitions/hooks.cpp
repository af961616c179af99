// Points where the store's lookups reach the installing code. Until that code
// is linked in they take the cautious answer: the incoming directory is left
// as it is and no earlier set can be reverted to.
#include "definitions/defutils.h"

DuResult CDefUtils::ProcessIncomingDir() { return DU_S_OK; }

bool CDefUtils::RevertToLastGoodDefs() {
  Log("CDefUtils::RevertToLastGoodDefs() - no set to revert to\n");
  return false;
}
