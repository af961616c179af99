// Points where the store's lookups reach the installing and authenticity
// code. Until that code is linked in they take the cautious answer: the
// incoming directory is left as it is, no earlier set can be reverted to, and
// no set counts as authentic, so a caller that asks for authentication never
// gets an unchecked set.
#include "definitions/defutils.h"

DuResult CDefUtils::ProcessIncomingDir() { return DU_S_OK; }

bool CDefUtils::RevertToLastGoodDefs() {
  Log("CDefUtils::RevertToLastGoodDefs() - no set to revert to\n");
  return false;
}

DuResult CDefUtils::IsAuthenticDefsInternal(const char* dir, bool* pbTrusted, uint32_t platform,
                                            bool bVerifySignatures) {
  Log("CDefUtils::IsAuthenticDefsInternal(%s, ..., plat = %d, %s) - start\n", dir != nullptr ? dir : "NULL",
      static_cast<int>(platform), bVerifySignatures ? "true" : "false");
  if (pbTrusted != nullptr) *pbTrusted = false;
  if (dir == nullptr) return DU_E_INVALID_PARAMETER;
  return DU_E_NOT_IMPLEMENTED;
}
