/*
 * Wraps the typer image built into the program in a memory data source, then makes the definitions
 * and a typer from it, stopping at the first status that is not OK.
 */
#include "decomposer/typer/builtin/builtinimage.h"

#include <new>

namespace DecTyper {

Status MakeBuiltinImageSource(dataSource::DataSource& out) {
  auto* definition = new (std::nothrow) dataSource::MemoryDefinition[1];
  if (!definition) return foundation::MakeStatus(foundation::SYSTEM_STATUS_OUT_OF_MEMORY, nullptr);
  dataSource::MemoryDefinition image(kBuiltinTyperImage, kBuiltinTyperImageSize, 0);
  definition[0] = image;
  try {
    // A Status thrown here becomes a returned one, which is all CreateBuiltinTyper checks.
    return dataSource::MakeMemoryDataSource(definition, 1, true, out);
  } catch (const Status& s) {
    return s;
  }
}

Status CreateBuiltinTyper(TyperDefinition& definitions, Typer& typer) {
  dataSource::DataSource source;
  Status s = MakeBuiltinImageSource(source);
  if (!s.IsOK()) return s;
  s = CreateTyperDefinition(source, definitions);
  if (!s.IsOK()) return s;
  return CreateTyper(definitions, typer);
}

}  // namespace DecTyper
