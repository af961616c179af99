// MIMEIdentifier: the MIME lexer's identification pass. The container's
// bytes go through the tokenizer into the token machine, which writes the
// ".tok" records and the header blocks' attribute collections as it goes;
// when the main header block ends, the identification strength decides
// whether the input is mail. A message wrapped in DER data (an opaque
// S/MIME object saved as binary) is found by the machine; where the DER
// OCTET STRING that holds it says how long it is, the message ends there.
#pragma once

#include <cstdint>
#include <memory>

#include "decomposer/core/scratch.h"
#include "decomposer/engines/text/mime/mimetokenizer.h"
#include "decomposer/engines/text/mime/mimetokparser.h"

// An office document's custom XML part inside a ZIP container: never
// typed as mail, whatever a warning or a decision says.
bool MIMEIsCustomXmlPart(IDecContainerObjectEx* object);

// MIMEIdentifier::NoFieldCanBeNamed's test of one colon, its tables taken
// once, for a pass that finds the colons (and the DER prefix) itself.
class MIMEColonTest {
 public:
  MIMEColonTest();
  // True: no reading of the line names a known field at data[colon]; a
  // colon after a line break and blanks is noted in *breakColon. Nearly
  // every colon is settled on the two bytes before it.
  bool NamesNoField(const uint8_t* data, uint32_t colon, uint32_t* breakColon) const {
    if (colon >= 2) {
      const uint32_t before = pairClass_[data[colon - 2]], last = pairClass_[data[colon - 1]];
      if ((classPairs_[before] >> last) & 1) return true;
    }
    return Others(data, colon, breakColon);
  }
  // Whether the pair test reads the small table by byte classes (false:
  // it settles nothing and every colon takes the full test; tests).
  bool PairClassesInUse() const;
  // False: a colon right after the byte is settled by it alone (a byte a
  // name keeps that ends no name): NamesNoField answers true, notes nothing.
  bool NeedsTest(uint8_t before) const { return needsTest_[before] != 0; }

 private:
  // The colons the pair table leaves: most of them ("try:", "KeyError:")
  // end in bytes a name keeps that no name ends in, three or a few more.
  bool Others(const uint8_t* data, uint32_t colon, uint32_t* breakColon) const;
  const void* filter_;
  // The pair table by the bytes' classes (0: a byte no name keeps, 1: one
  // a name keeps but no name holds, else one more than its class in the
  // names): 64 words, ten cache lines with the class table, where the
  // same answers by raw bytes take 8 KiB, read at a few places a text,
  // most of them missed.
  const uint64_t* classPairs_;
  const uint8_t* pairClass_;
  const uint8_t* needsTest_;
};

class MIMEIdentifier : public decomposer::DecRecycled<MIMEIdentifier> {
 public:
  // input is the container's stream (header blocks are read back from it
  // for their attributes; may be null). scanLimit: offset past which a
  // message not yet found is no longer looked for (0: none).
  MIMEIdentifier(mimetok::TokenOptions options, mimetok::MIMETokenParser::Creator creator,
                 mimewarn::MIMEWarnings* warnings, IDecContainerObjectEx* container, DecFile input,
                 uint32_t scanLimit);
  // The same with MIMEIsCustomXmlPart(container) already known.
  MIMEIdentifier(mimetok::TokenOptions options, mimetok::MIMETokenParser::Creator creator,
                 mimewarn::MIMEWarnings* warnings, IDecContainerObjectEx* container, DecFile input,
                 uint32_t scanLimit, bool customXml);
  MIMEIdentifier(const MIMEIdentifier&) = delete;
  MIMEIdentifier& operator=(const MIMEIdentifier&) = delete;

  // The scan codes of the lexer contract (textlexer.h): 1 more, 2 found
  // (keep feeding), 3 found and nothing more wanted, 0 not mail or no more
  // wanted, -1 failure.
  int32_t ScanByte(uint8_t byte);
  // While byteMode() is false: skips body bytes up to the next line break
  // followed by two hyphens; moves position, left and count so that the
  // caller's advance by one lands on the next byte to scan.
  int32_t ScanBlock(const uint8_t* block, uint32_t* left, uint32_t* position, uint32_t* count);
  // ScanByte over the block's bytes from position, one after another,
  // until one answers other than "more", the tokenizer leaves byte mode or
  // the block ends; moves position, left and count as ScanBlock does. The
  // answers are those of ScanByte byte by byte: the run only spares the
  // caller's round per byte.
  int32_t ScanBytes(const uint8_t* block, uint32_t* left, uint32_t* position, uint32_t* count);
  int32_t EndOfInput(uint32_t total);
  // Before the first byte, with data[0..size) the whole input: true when
  // the answer is known to be "not mail" without the token machine (no
  // line can name a known field, no DER data that could wrap a message,
  // nothing a road's end would change); the identifier then answers 0 from here on, as the full road
  // would. False: nothing changed, scan as usual.
  bool RejectWhole(const uint8_t* data, uint32_t size);
  // RejectWhole's answer before any byte from what it rests on, without an
  // identifier: the strength given (identifying), the scan limit, the
  // floor of minScanBytes, whether warnings go to a file, the container
  // (may be null) and whether it is an office document's custom XML part.
  // breakColon as NoFieldCanBeNamed's.
  static bool WholeNotMail(const uint8_t* data, uint32_t size, bool identifying, uint32_t scanLimit,
                           uint32_t minScanBytes, bool logs, IDecContainerObjectEx* container, bool customXml,
                           uint32_t* breakColon = nullptr);
  // Whether data[0..size) holds no DER prefix that could wrap a message
  // and no colon that could end a known field's name (RejectWhole's test
  // of the bytes; tests).
  // With breakColon, a true answer also gives the last colon that
  // follows a line break and then only blanks (0: none), which opens
  // BinHex data: the pass saw every colon.
  static bool NoFieldCanBeNamed(const uint8_t* data, uint32_t size, uint32_t* breakColon = nullptr);
  // WholeNotMail's conditions on everything but the colons and the DER
  // prefix: true when NoFieldCanBeNamed's answer is the whole answer.
  static bool WholeAnsweredByColons(const uint8_t* data, uint32_t size, bool identifying, uint32_t scanLimit,
                                    uint32_t minScanBytes, bool logs, IDecContainerObjectEx* container,
                                    bool customXml);
  // The same with MIMEIsCustomXmlPart(container) asked only where it
  // changes the answer (a malformed mark is set).
  static bool WholeAnsweredByColons(const uint8_t* data, uint32_t size, bool identifying, uint32_t scanLimit,
                                    uint32_t minScanBytes, bool logs, IDecContainerObjectEx* container);
  // Whether the DER prefix NoFieldCanBeNamed looks for ends at data[end].
  static bool DerPrefixEndsAt(const uint8_t* data, uint32_t end) {
    return end >= 4 && data[end] == 0xF7 && data[end - 1] == 0x86 && data[end - 2] == 0x48 && data[end - 3] == 0x86 &&
           data[end - 4] == 0x2A;
  }

  bool byteMode() const { return tokenizer_->byteMode(); }
  bool found() const { return found_; }
  uint32_t messageStart() const { return messageStart_; }
  uint32_t messageEnd() const { return messageEnd_; }  // 0xFFFFFFFF: the container's end
  uint32_t lineStyle() const { return tokenizer_->lineStyle(); }
  uint32_t line() const { return tokenizer_->line(); }
  mimetok::MIMETokenParser* parser() { return parser_.get(); }
  const mimetok::MIMETokenParser* parser() const { return parser_.get(); }

 private:
  int32_t Decide(int32_t scanned);
  int32_t Conclude(uint32_t total);
  void NotMail();
  void NoteDerResume();

  std::unique_ptr<mimetok::MIMETokenParser> parser_;
  std::unique_ptr<mimetok::MIMETokenizer> tokenizer_;
  IDecContainerObjectEx* container_;
  mimewarn::MIMEWarnings* warnings_;
  bool identifying_;
  uint32_t scanLimit_;
  uint32_t minScanBytes_;
  bool customXml_;
  bool found_ = false;
  bool notMine_ = false;
  bool concluded_ = false;
  uint32_t messageStart_ = 0;
  uint32_t messageEnd_ = 0xFFFFFFFF;
  uint32_t resumeSeen_ = 0xFFFFFFFF;
  // The last raw bytes before the DER data ends: the OCTET STRING's
  // length lies right before the message.
  uint8_t window_[64] = {};
  uint32_t windowEnd_ = 0;  // input offset just past the newest byte
};
