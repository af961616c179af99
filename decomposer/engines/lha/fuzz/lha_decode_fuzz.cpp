// One decoder over fuzzed packed data: the first byte picks the method, the
// next two the declared size (bounded).
#include "decomposer/engines/lha/fuzz/fuzzio.h"
#include "decomposer/engines/lha/lhadecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Three bytes go to the method and size, so an input of exactly 3 decodes an empty packed file.
  if (size < 3) return 0;
  FuzzIO();
  static const int kMethods[] = {KorLHA::kLh0, KorLHA::kLh1, KorLHA::kLh3, KorLHA::kLh4,
                                 KorLHA::kLh5, KorLHA::kLh6, KorLHA::kLh7, KorLHA::kLz4, KorLHA::kLh2};
  // The 9 must equal the number of entries in kMethods; a first byte of 10 gives index 1, kLh1.
  const int method = kMethods[data[0] % 9];
  // Low byte first, in steps of 16: bytes 02 01 give 258 * 16 = 4128, and the largest is 65535 *
  // 16 = 1048560.
  const uint32_t declared = (uint32_t(data[1]) | uint32_t(data[2]) << 8) * 16u;
  if (!WriteMemFile("mem://packed", data + 3, size - 3)) return 0;
  DecFile in = dec_fopen("mem://packed", "rb");
  DecFile out = dec_fopen("mem://plain", "wb");
  if (in && out) {
    KorLHA::CErrorList errors;
    KorLHA::CLHADecoder decoder(&errors);
    KorLHA::DecodeStops stops;
    decoder.Decode(in, out, declared, uint32_t(size - 3), method, KorLHA::RatioSettings{}, &stops);
  }
  if (in) dec_fclose(in);
  if (out) dec_fclose(out);
  dec_remove("mem://packed");
  dec_remove("mem://plain");
  return 0;
}
