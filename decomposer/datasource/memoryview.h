// Opens a "mem://" memory file for reading and hands out, beside the
// stream, a view of the memory file's buffer without copying it. The view
// stays valid while the stream is open and nobody writes the file.
#pragma once

#include "decomposer/datasource/datasource.h"
#include "decomposer/io/idecfiles.h"

// Null, with the view empty and the flag 0, wherever no view can be made:
// no file system, not a memory name, no such memory file, a file that has
// moved to a temporary file, or an empty one.
DecFile dec_open_memory_view(IDecFiles* files, const char* path, const char* mode, dataSource::MemoryDefinition* view,
                             int* flag);
