/*
 * Looks up the current user; the library call takes the domain first.
 */
#include "comm/store/providers.h"

#include "bexutil/util.h"

namespace cve {

bool DefUserInfoProvider::GetCurrentUserInfo(std::string& user, std::string& domain) {
  util::HardwareInfo::GetCurrentUser(domain, user);
  return true;
}

}  // namespace cve
