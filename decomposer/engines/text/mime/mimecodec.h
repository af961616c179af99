// The body codecs of MIME parts: base64 and quoted-printable decoding of a
// byte range of the container into a file, under the engine's size limit
// and abort flag, and base64 encoding of a replacement file.
#pragma once

#include <cstdint>
#include <string>

#include "decomposer/engines/text/textengine.h"
#include "decomposer/io/fileops.h"

namespace mimecodec {

// Results: 1 written, -1 IO failure, -2 cancelled, -3 size limit, -6 no
// memory. The range first..last is inclusive; last < first is empty.
int32_t DecodeBase64Range(DecFile input, uint32_t first, uint32_t last, DecFile output, const TextLimits& limits);
int32_t DecodeQuotedPrintableRange(DecFile input, uint32_t first, uint32_t last, DecFile output,
                                   const TextLimits& limits);
// The plain copy: a cut input ends the copy with success (the part is
// written as far as it goes); a short write fails.
int32_t CopyRange(DecFile input, uint32_t first, uint32_t last, DecFile output, const TextLimits& limits);

// Creates path ("wb"), runs the decoder, removes the file unless it
// succeeded.
enum class Encoding { kBase64, kQuotedPrintable, kPlain };
int32_t ExtractRangeToFile(Encoding encoding, DecFile input, uint32_t first, uint32_t last, const char* path,
                           const TextLimits& limits);

// One chunk of quoted-printable: decodes whole lines of in into out and
// returns the bytes consumed; a line whose end is not in the chunk is left
// unless it starts the chunk or the chunk is final.
size_t DecodeQuotedPrintable(const uint8_t* in, size_t length, bool final, std::string* out);

// The whole input as base64 lines of 72 characters, each ended by `eol`
// (CR LF, or the lone LF or CR of the message the part goes into, so that
// a rebuilt message keeps its kind of line end; at most two characters).
// 1, or -1 on a seek or write failure.
int32_t EncodeBase64File(DecFile input, DecFile output, const char* eol = "\r\n");

}  // namespace mimecodec
