// libFuzzer target of the typer's matching: the built-in definitions
// identify any bytes; the answer is never empty and every read stays
// inside the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "decomposer/typer/builtin/builtinimage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DecTyper::TyperDefinition defs;
  static DecTyper::Typer typer;
  if (typer.IsEmpty() && !DecTyper::CreateBuiltinTyper(defs, typer).IsOK()) abort();
  // A copy of exactly `size` bytes, so any read past the data is caught.
  uint8_t* copy = static_cast<uint8_t*>(malloc(size ? size : 1));
  for (size_t i = 0; i < size; ++i) copy[i] = data[i];
  auto* definition = new dataSource::MemoryDefinition[1];
  dataSource::MemoryDefinition view(copy, uint32_t(size), 1);
  definition[0] = view;
  dataSource::DataSource source;
  if (!dataSource::MakeMemoryDataSource(definition, 1, true, source).IsOK()) abort();
  DecTyper::ContentTypeList list;
  if (!typer.Identify(source, list).IsOK() || list.Count() == 0) abort();
  return 0;
}
