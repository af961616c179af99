// libFuzzer target of the identification's signature tests: any head
// through the quick signature table and the content-type tests, in every
// test kind, strict or not, at the start of a file or behind an embedded
// archive. Every read stays inside the head.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "decomposer/typer/idsignatures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 20000) return 0;
  // A copy of exactly `size` bytes, so any read past the head is caught.
  uint8_t* head = static_cast<uint8_t*>(malloc(size ? size : 1));
  if (size) memcpy(head, data, size);
  int32_t list[5];
  int quick = decomposer::MatchQuickSignatures(head, uint32_t(size), list, 5);
  if (quick < 0 || quick > 2) abort();
  for (int kind : {decomposer::SNIFF_TYPER_MODE, decomposer::SNIFF_DEEP, decomposer::SNIFF_NORMAL}) {
    for (uint32_t start : {0u, 100u, 30000u}) {
      for (bool strict : {false, true}) {
        decomposer::SniffNotes notes;
        uint32_t type = decomposer::SniffType(head, uint32_t(size), start, uint32_t(size), start == 100, kind, strict,
                                              &notes);
        if (notes.sevenZipFound && (type != 48 || notes.sevenZipMarker + 6 > size)) abort();
      }
    }
  }
  free(head);
  return 0;
}
