// Builds the host status record from the link's current context, the
// client manager, the registration-data builder, the profile in force and
// the installation's disk, and turns it into the "BEX" op-state document.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "comm/xml/records.h"
#include "orbd/hoststatus/qrvinfo.h"

namespace orb {

// The profile in force: false when there is no profile manager.
using QRVProfileSource = std::function<bool(std::string* serialNumber, std::string* version)>;
void SetQRVProfileSource(QRVProfileSource source);

// The disk that holds a path: its mount point, total and free bytes.
struct DiskFigures {
  std::string name;
  int64_t total = 0;
  int64_t free = 0;
};
// Throws util::IOException when the path cannot be measured.
DiskFigures GetDiskInfo(const std::string& path);

// The builder's seven steps.
void SetQRVAgentIDFromCVEContext(QRVInfo& info, const cve::CVEContext& context);
void SetQRVHardwareKeyFromCVEContext(QRVInfo& info, const cve::CVEContext& context);
void SetQRVComputerIDFromCVEContext(QRVInfo& info, const cve::CVEContext& context);
void SetQRVInstalledFeaturesFromOrbClientManager(QRVInfo& info);
void SetQRVHostInfoFromCveSVMRegistration(QRVInfo& info);
void SetQRVProfileFromOrb(QRVInfo& info);
void SetQRVHostDiskInfoFromHwInfo(QRVInfo& info);

class QRVOpstateProvider : public QRVInfo {
 public:
  explicit QRVOpstateProvider(const cve::CVEContext& context);
  const QRVInfo& AsOpstateData() const { return *this; }
};

// The "BEX" document, or the empty text when it could not be made.
std::string QRVOpstateProviderFunctor(const cve::CVEContext& context);

// A hardware key for log lines: all but its last four characters masked.
std::string MaskHardwareKey(const std::string& key);

inline constexpr char kHostStatusProviderName[] = "BEX";

}  // namespace orb

namespace cve {
class Communicator;
}

namespace orb {

// Start-up: the host status document joins the communicator's op-state
// documents under "BEX" (before the communicator starts).
void RegisterHostStatusProvider(cve::Communicator& communicator);

}  // namespace orb
