// The MIME text decoders on arbitrary bytes; the first byte picks one:
// quoted-printable chunks (final or not) and ranges, encoded words,
// base64 header text, RFC 2231 values, content fields and dates.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "decomposer/engines/text/mime/mimecodec.h"
#include "decomposer/engines/text/mime/mimeparser.h"
#include "decomposer/engines/text/mime/mimewords.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/tools/hostsession.h"

// Aborts are the only failure signal: each case checks what it can about its decoder's result, and
// the others rely on the decoder simply returning. The HostIO is static and outlives the call, so
// a run that uses it has to leave it empty for the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static HostIO* shared = new HostIO();
  if (size < 1) return 0;
  const uint8_t* in = data + 1;
  const size_t n = size - 1;
  const std::string text(reinterpret_cast<const char*>(in), n);
  std::string out;
  uint32_t charset = 0;
  bool seen = false;
  // The remainder runs 0 to 7 and 7 has no label, so a first byte of 7 or 15 reaches the default
  // case.
  switch (data[0] % 8) {
    case 0:
    case 1: {
      // Case 0 passes true and case 1 false: a first byte of 8 gives 8 % 8 = 0 and true, 9 gives 1
      // and false.
      size_t used = mimecodec::DecodeQuotedPrintable(in, n, data[0] % 2 == 0, &out);
      if (used > n) abort();
      break;
    }
    case 2:
      out = mimewords::DecodeEncodedWords(text, &charset, &seen, "Unknown00000000.data");
      // The charset must stay below kCharsetCount whatever the words name.
      if (charset >= mimewords::kCharsetCount) abort();
      break;
    case 3:
      mimewords::DecodeBase64Text(text, &out);
      if (out.size() > n) abort();
      break;
    case 4:
      mimewords::DecodeExtendedValue(text, &out, &charset);
      break;
    case 5:
      mimeparse::ParseContentField(text, true);
      break;
    case 6: {
      mimeparse::MessageDate d = mimeparse::ParseDate(text);
      // Text that holds no date must still give fields in these ranges; minutes and seconds go
      // unchecked.
      if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31 || d.hour > 23) abort();
      break;
    }
    default: {
      // Quoted-printable and base64 ranges through the decomposer's IO.
      CDecIOAccessManager* manager = CDecIOAccessManager::GetInstance();
      manager->PushIO(shared->io());
      DecFile f = dec_fopen("mem://decode-input", "wb");
      if (!f) abort();
      dec_fwrite(in, 1, n, f);
      dec_fclose(f);
      DecFile source = dec_fopen("mem://decode-input", "rb");
      TextLimits limits;
      limits.maxSize = 1 << 20;
      // The last offset is inclusive: 5 bytes give 4. For empty input, n - 1 would wrap, so 0 is
      // passed and the range 0 to 0 meets an empty file.
      uint32_t last = n ? uint32_t(n - 1) : 0;
      mimecodec::ExtractRangeToFile(mimecodec::Encoding::kQuotedPrintable, source, 0, last, "mem://decode-qp",
                                    limits);
      mimecodec::ExtractRangeToFile(mimecodec::Encoding::kBase64, source, 0, last, "mem://decode-b64", limits);
      dec_fclose(source);
      dec_remove("mem://decode-qp");
      dec_remove("mem://decode-b64");
      dec_remove("mem://decode-input");
      manager->PopIO(shared->io());
      // Input and both outputs are removed by now, so a file still counted was left behind by a
      // decoder.
      if (shared->MemoryFilesLeft() != 0) abort();
      break;
    }
  }
  return 0;
}
