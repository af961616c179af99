// libFuzzer target of the typer definitions reader: any bytes loaded as a
// KTyDef image; when the load succeeds, a typer over them identifies a few
// fixed heads, which must never read outside the tables.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "decomposer/typer/typer.h"

namespace {

dataSource::DataSource Memory(const uint8_t* data, size_t size) {
  auto* definition = new dataSource::MemoryDefinition[1];
  dataSource::MemoryDefinition view(data, uint32_t(size), 0);
  definition[0] = view;
  dataSource::DataSource source;
  if (!dataSource::MakeMemoryDataSource(definition, 1, true, source).IsOK()) abort();
  return source;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DecTyper::TyperDefinition defs;
  if (!DecTyper::CreateTyperDefinition(Memory(data, size), defs).IsOK()) return 0;
  DecTyper::Typer typer;
  if (!DecTyper::CreateTyper(defs, typer).IsOK()) abort();
  static const char* const kHeads[] = {"RIFF\x24\0\0\0WAVEfmt ", "GIF89a", "\x89PNG\r\n\x1a\n", ""};
  for (const char* head : kHeads) {
    DecTyper::ContentTypeList list;
    if (typer.Identify(Memory(reinterpret_cast<const uint8_t*>(head), strlen(head)), list).IsOK() &&
        list.Count() == 0)
      abort();
  }
  DecTyper::ContentTypeList all;
  (void)typer.GetContentTypes(all);
  return 0;
}
