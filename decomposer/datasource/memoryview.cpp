/*
 * Checks that a memory file's bytes sit in its buffer before opening it, so a refusal leaves no
 * stream to close; the outputs are reset first and already hold the failure result.
 */
#include "decomposer/datasource/memoryview.h"

#include "decomposer/io/decfiles.h"

namespace {
constexpr uint32_t kMemStateBusy = 2;  // a state bit that also rules out a view
}

DecFile dec_open_memory_view(IDecFiles* files, const char* path, const char* mode, dataSource::MemoryDefinition* view,
                             int* flag) {
  if (view) {
    dataSource::MemoryDefinition empty;
    *view = empty;
  }
  if (flag) *flag = 0;
  if (!files || !view || !flag) return nullptr;
  if (!DecIsMemName(path)) return nullptr;
  CDecFiles* base = dynamic_cast<CDecFiles*>(files->GetBaseFiles());
  if (!base) return nullptr;
  MemFileNode* node = base->FindMemFile(path);
  if (!node || (node->state & (kMemStateSpilled | kMemStateBusy)) || !node->buffer || node->tempPath[0] != 0 ||
      node->size == 0)
    return nullptr;
  DecFile stream = files->fopen(path, mode);
  if (!stream) return nullptr;
  // Ownership 0: the buffer stays the memory file's, so dropping the view frees nothing.
  dataSource::MemoryDefinition made(node->buffer, node->size, 0);
  *view = made;
  *flag = 1;
  return stream;
}
