// How a scan opens a file it reads by path: never blocking on the open,
// never following a final link, and reading only when the descriptor shows
// a regular file (and, where the scan knows which file it is about, that
// one). What it finds otherwise is a reach fault, which the on-access loop
// answers (looked at again, then denied) and an on-demand scan reports.
#pragma once

#include <sys/stat.h>

#include <cstdint>

// What a scan's read open by path found when it was not the regular file the
// scan is about.
inline constexpr uint32_t kNodeReachOk = 0;
// Another file, a link, or nothing: the path no longer leads to the file.
inline constexpr uint32_t kNodeReachOther = 1;
// The file itself is no regular file (a FIFO, a socket, a device node).
inline constexpr uint32_t kNodeReachNotRegular = 2;
// The file was found, but /proc, through which its descriptor is opened
// for reading, is not mounted in the daemon's mount namespace.
inline constexpr uint32_t kNodeReachNoProc = 3;

// How a line says why such a file was not scanned.
const char* NodeReachText(uint32_t reach);

// Opens `path` for reading through OpenRegularAt (no final link followed,
// nothing but a regular file ever opened), then the descriptor is checked:
// with `checkIdentity` the file of `device` and `inode`. The descriptor returned blocks again, like a plain
// open's. -1 with errno otherwise (ESTALE: another file, a link or nothing
// there; ENXIO: no regular file; else the open's error), `*reach` (when
// given) saying which.
int OpenScanFile(const char* path, bool checkIdentity, uint64_t device, uint64_t inode, uint32_t* reach);

// Opens again, for reading with an offset of its own, the regular file that
// the descriptor `opened` holds (the device's descriptor of an opened
// file), only when it is the file of `device` and `inode`: through
// /proc/self/fd, so the name it has now (or none) plays no part. The
// descriptor returned blocks. -1 with errno otherwise (ESTALE: another
// file; ENXIO: no regular file; else the open's error).
int ReopenOpenedFile(int opened, uint64_t device, uint64_t inode);

// Opens `name` (relative to `directory`, or AT_FDCWD) with `flags` only
// when it is a regular file: it is first reached as a path descriptor
// (O_PATH, never following a final link), whose status is checked, and only
// then opened, through that descriptor, so no device's driver or FIFO ever
// sees an open a user planted (a watchdog armed, a terminal taken as the
// daemon's own). `*status` (when given) holds what was found whenever the
// entry was reached. -1 with errno: ELOOP for a link, ENXIO for any other
// file that is not regular, else the open's error.
int OpenRegularAt(int directory, const char* name, int flags, struct stat* status);

// The read open of an entry a walk met in the directory it holds open
// (`directory`): the entry is reached once, relative to that descriptor, as
// a path descriptor that follows no link; its status (`*status`, whenever
// it was reached) decides, and only a regular file is then opened for
// reading, through that descriptor, so the file read is the file looked at
// and no driver or FIFO ever sees an open. The read open asks for no access
// time (`*noAtime` says whether it got that: an account without the right
// to it opens without). The descriptor returned keeps O_NONBLOCK, which a
// regular file's reads ignore, so an open that would wait on another
// process's lease fails instead. -1 otherwise, with errno (ENOENT: nothing
// there; ELOOP: a link; ENXIO: no regular file; else the open's error) and
// `*reach` saying what the scan is to report: kNodeReachNotRegular,
// kNodeReachOther (a link where the listing gave a file), kNodeReachNoProc,
// or kNodeReachOk for a name that led to nothing or an open refused.
int OpenEntryForScan(int directory, const char* name, struct stat* status, bool* noAtime, uint32_t* reach);

// An open below a node's scan (the container walk's) met a reach fault:
// noted for the calling thread, taken (and cleared) by the on-access loop
// once the scan is over.
void NoteScanReachFault(uint32_t reach);
uint32_t TakeScanReachFault();
// Once a node's scan is over: the node's own reach fault (`nodeFault`) when
// it has one, else what an open below the scan noted; the noted fault is
// taken either way.
uint32_t TakeScanReach(uint32_t nodeFault);

// From the start of the daemon's stop, every read a scan makes through its
// node fails (ECANCELED): a checker busy with a huge file ends its scan
// instead of holding the stop. Cleared again when the daemon starts.
void EndScanReads(bool ended);
bool ScanReadsEnded();
