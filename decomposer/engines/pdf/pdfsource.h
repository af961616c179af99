// The parser's side of a document: poppler's process-wide parameters made
// once (text encoding "UTF-8") and never replaced or freed, its error
// messages sent to the debug log, and a document read through the
// decomposer's file calls (a "mem://" file as well as a disk one) under a
// work budget.
#pragma once

#include <memory>
#include <optional>
#include <string>

class PDFDoc;
class UnicodeMap;
struct PDFReadBudget;

// Makes the parser's parameters on the first call; later calls do nothing.
void PDFEnsureGlobalParams();
// The "UTF-8" text encoding map of the parameters; null when missing.
const UnicodeMap* PDFTextEncoding();

// Opens the document at the decomposer path with the user password (none
// when empty). Null when the file cannot be opened or is 4 GiB or larger,
// or when its object counts are implausible (pdfprescan.h; the budget is
// then refused); otherwise the document, whose error code tells the outcome.
// `budget` receives the document's read budget (see pdfstream.h): once it
// is refused, nothing read from the document can be trusted as complete.
std::unique_ptr<PDFDoc> PDFOpenDocument(const char* path, const std::string& password,
                                        std::shared_ptr<const PDFReadBudget>* budget);
