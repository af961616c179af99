// Debug dumps of the interface's records, traced only while the trace sink
// is active.
#pragma once

#include <string>

#include "daemon/engine/veapi.h"

// Texts of a report's clean information and virus type.
std::string CleanInfoText(uint32_t cleanInfo);
std::string VirusTypeText(uint32_t virusType);

void DumpVirusInfo(const _VEVIRUSINFO* info);
void DumpPattInfo(const VEPATTINFO* info);
