// orbd's settings provider for the link library: the current group is the
// group path name of the profile in force; every other setting keeps the
// library's default answer (orbd stores none of them).
#pragma once

#include <string>

#include "comm/store/providers.h"

namespace commlink {

class ClientSettingsProvider : public cve::SettingsProvider {
 public:
  std::string GetCurrentGroup() override;
};

}  // namespace commlink
