/*
 * Wraps the base library's search so that the handle is the search object itself. An open search
 * belongs to the caller, who ends it with FindClose; a failed FindFirstFile leaves nothing to
 * close.
 */
#include "daemon/runtime/findcalls.h"

#include "base/text/strings.h"

namespace {

void Fill(const FindData* entry, FindFileData* data) {
  data->attributes = entry->attributes;
  data->creationTime = entry->createTime;
  data->lastAccessTime = entry->accessTime;
  // The date goes in the upper half and the time in the lower: 0x5821 and 0x6000 give 0x58216000.
  data->lastWriteTime = static_cast<DWORD>(entry->writeDate) << 16 | entry->writeTime;
  data->sizeHigh = 0;
  data->sizeLow = entry->size;
  SafeStrCopy(data->name, entry->name, sizeof(data->name));
  SafeStrCopy(data->shortName, entry->name, sizeof(data->shortName));
}

}  // namespace

FindHandle FindFirstFile(const char* pattern, FindFileData* data) {
  FindData* search = FindOpen(pattern);
  if (!search) return kInvalidFindHandle;
  FindData* entry = FindReadNext(search);
  if (!entry) {
    // The caller gets no handle when nothing matches, so the search has to be released here.
    FindCloseSearch(search);
    return kInvalidFindHandle;
  }
  Fill(entry, data);
  data->current = entry;
  return search;
}

int FindNextFile(FindHandle handle, FindFileData* data) {
  if (!handle || handle == kInvalidFindHandle) return 0;
  FindData* entry = FindReadNext(handle);
  if (!entry) return 0;
  Fill(entry, data);
  data->current = entry;
  return 1;
}

int FindClose(FindHandle handle) {
  if (handle && handle != kInvalidFindHandle) FindCloseSearch(handle);
  return 1;
}
