// The document side of engine 31 (attachments and scripts over poppler) is a
// module of its own, "libkorpdf.so" beside the programs' "lib" folder: the
// engine loads it at the first PDF document it meets, so that only a process
// that meets one pays for poppler and the libraries it brings.
#pragma once

#include <cstdint>

#include "decomposer/core/decengine.h"

class CDecEngine;

// Decompose past the engine's type test, with the engine's own Decompose
// contract.
using PDFDecomposeDocumentFn = DECRESULT (*)(CDecEngine* engine, IDecomposerEx* decomposer,
                                             IDecContainerObjectEx* object, IDecEventSink* sink, uint16_t* action,
                                             char* name, uint8_t* handled, uint8_t* resume);

inline constexpr char kPDFModuleName[] = "libkorpdf.so";
inline constexpr char kPDFDocumentEntryName[] = "KorPDFDecomposeDocument";

extern "C" DECRESULT KorPDFDecomposeDocument(CDecEngine* engine, IDecomposerEx* decomposer,
                                             IDecContainerObjectEx* object, IDecEventSink* sink, uint16_t* action,
                                             char* name, uint8_t* handled, uint8_t* resume);

// The module's entry, loaded once per process; null when it cannot be
// loaded (the reason goes to the host's debug print).
PDFDecomposeDocumentFn PDFDocumentEntry();
