// Joins the pieces of the on-access road: the file-system storage's checker
// threads run the device event loop, each event becomes a scan node handed
// to the on-access processing, and the engine's callbacks reach the
// detection path and the container hooks. Installed by the daemon's start
// before the engine and the storages start.
#pragma once

void InstallOnAccessRoad();

#include <cstdint>
#include <functional>

struct FILE_ACTION;
struct ScanNode;

// One device event on a checker thread: builds its scan node and has it
// scanned by `scan`, whose result it returns. With the opened file's
// descriptor (FILE_ACTION::descriptor) the scan reads that file and the
// name is not looked at. Without one, a path that no longer shows
// the regular file the event opened (another file, a link, nothing; with a
// device that does not name the file, anything but a regular file) is looked
// at again a few times, then the access is denied; an opened file that is
// itself no regular file is answered unscanned (kVerdictUnhandled).
uint32_t RtsHandleEvent(FILE_ACTION& action, ScanNode* node, const std::function<uint32_t(ScanNode*)>& scan);
