/*
 * Ties each engine id to the functions that create and destroy that engine, in one constant table
 * searched from the front, so the first row with a matching id wins.
 */
#include "decomposer/core/enginetable.h"

namespace {

// DEC_ROW(Zip, 24) becomes {24, DecNewZipEngine, DecDeleteZipEngine}; the header must declare both
// functions.
#define DEC_ROW(Name, id) {id, DecNew##Name##Engine, DecDelete##Name##Engine}
const DecEnginePair kPairs[] = {
    DEC_ROW(AMG, 1),   DEC_ROW(ARJ, 3),  DEC_ROW(Cab, 4),   DEC_ROW(GZip, 7),  DEC_ROW(ID, 10),    DEC_ROW(LHA, 12),
    DEC_ROW(LZ, 14),   DEC_ROW(OLE1, 17), DEC_ROW(SS, 18),   DEC_ROW(RAR, 19),  DEC_ROW(RTF, 20),   DEC_ROW(TAR, 21),
    DEC_ROW(TNEF, 22), DEC_ROW(Zip, 24), DEC_ROW(ACE, 30),  DEC_ROW(PDF, 31),  DEC_ROW(Text, 33),  DEC_ROW(MB3, 35),
    DEC_ROW(AS, 36),   DEC_ROW(BZIP2, 47), DEC_ROW(7z, 48), DEC_ROW(MMS, 50),
};
#undef DEC_ROW

}  // namespace

const DecEnginePair* DecFindEnginePair(uint32_t id) {
  for (const DecEnginePair& pair : kPairs) {
    if (pair.id == id) return &pair;
  }
  return nullptr;
}

const DecEnginePair* DecEnginePairs(uint32_t* count) {
  if (count) *count = sizeof kPairs / sizeof kPairs[0];
  return kPairs;
}
