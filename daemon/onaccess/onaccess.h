// Joins the pieces of the on-access road: the file-system storage's checker
// threads run the device event loop, each event becomes a scan node handed
// to the on-access processing, and the engine's callbacks reach the
// detection path and the container hooks. Installed by the daemon's start
// before the engine and the storages start.
#pragma once

void InstallOnAccessRoad();
