#include "decomposer/engines/text/mime/mimelexer.h"

#include <algorithm>

#include <cctype>
#include <cstring>
#include <new>
#include <utility>

#include "decomposer/core/decomposer.h"
#include "decomposer/core/idecobject.h"
#include "decomposer/engines/text/mime/mimecodec.h"
#include "decomposer/engines/text/mime/mimetokenizer.h"
#include "decomposer/engines/text/mime/mimeinterface.h"
#include "decomposer/engines/text/mime/mimewords.h"
#include "decomposer/engines/text/textengine.h"
#include "decomposer/engines/text/textreader.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/engines/text/textoptions.h"


namespace {

constexpr uint32_t kMIMEOptStrength = 1024;
constexpr uint32_t kMIMEOptFuzzyMainHeader = 1017;
constexpr uint32_t kMIMEOptTranslateNull = 1019;
constexpr uint32_t kMIMEOptMinScanBytes = 1022;
constexpr const char* kMIMEDisableTextBodies = "MIME_Disable_Text_Bodies";

}  // namespace

CMIMELexer::CMIMELexer(uint32_t scanLimit) : scanLimit_(scanLimit) { byteMode_ = false; }

CMIMELexer::~CMIMELexer() = default;

bool CMIMELexer::Init(TextContainerReader* reader, CTextEngine*, IDecomposerEx* decomposer,
                      IDecContainerObjectEx* container) {
  reader_ = reader;
  container_ = container;
  decomposer_ = decomposer;
  tokParts_.reset();
  tokMode_ = false;
  found_ = false;
  ident_.reset();
  mime_.reset(new (std::nothrow) CMIME());
  if (!mime_) return false;
  // Asked once here for the warnings and the identifier both: it reads the
  // object's name (and for a few, its parent and data).
  const bool customXml = MIMEIsCustomXmlPart(container);
  warnings_.reset(new (std::nothrow) mimewarn::MIMEWarnings(
      TextSettings().logWarnings.load() != 0,
      [reader](std::string* path) {
        // A name made is a whole string; the buffer is not cleared first.
        char name[kDecNameSize];
        if (!reader || reader->CreateWorkFile(".wrn", name) < 0) return false;
        *path = name;
        return true;
      },
      // A custom XML part of an office document keeps its type.
      customXml ? nullptr : container));
  if (!warnings_) return false;
  mime_->SetDocument(this);
  // The text body of a message being decomposed is not read as a message
  // again when the host asks so (EnhancedTextID bit 0x10).
  disabled_ = false;
  IDecObject* parent = nullptr;
  uint32_t disable = 0;
  if (container && reader && (reader->textFlags & 0x10) && container->GetParent(&parent) >= 0 && parent &&
      parent->GetProperty(kMIMEDisableTextBodies, &disable) >= 0 && disable == 1) {
    disabled_ = true;
  }
  mimetok::TokenOptions options;
  uint32_t value = 0;
  if (decomposer && decomposer->GetOption(kMIMEOptStrength, &value) >= 0) options.strength = value;
  if (decomposer && decomposer->GetOption(kMIMEOptFuzzyMainHeader, &value) >= 0) options.fuzzy = value != 0;
  if (decomposer && decomposer->GetOption(kMIMEOptTranslateNull, &value) >= 0) options.translateNull = uint8_t(value);
  if (decomposer && decomposer->GetOption(kMIMEOptMinScanBytes, &value) >= 0) options.minScanBytes = value;
  options.enhancedTextId = reader ? reader->textFlags : 0;
  try {
    ident_ = std::make_unique<MIMEIdentifier>(
        options,
        [reader](std::string* path) {
          // Asked of most texts looked at (the first record): a name made
          // is a whole string, so the buffer is not cleared first.
          char name[kDecNameSize];
          if (!reader || reader->CreateWorkFile(".tok", name) < 0) return false;
          *path = name;
          return true;
        },
        warnings_.get(), container, reader ? reader->input : nullptr, scanLimit_, customXml);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The reader stops at a control byte only between the calls it makes:
  // when it is asked to, the lexer takes one byte per call in byte mode.
  runs_ = !(reader && (reader->textFlags & 0x8));
  byteMode_ = !runs_;
  return true;
}

bool CMIMELexer::TurnsAwayWhole(const TextContainerReader* reader, const TextOptionCache& options,
                                IDecContainerObjectEx* container, uint32_t scanLimit, const uint8_t* data,
                                uint32_t size, TextProbe* probe) {
  // ScanBlock's quick road takes only a first block shorter than a read,
  // and byte by byte (textFlags 0x8) there is none.
  if (size >= kTextReadSize || (reader && (reader->textFlags & 0x8))) return false;
  uint32_t value = 0, strength = 0, minScanBytes = 0;
  if (options.Get(kMIMEOptStrength, &value)) strength = value;
  if (options.Get(kMIMEOptMinScanBytes, &value)) minScanBytes = value;
  if (!MIMEIdentifier::WholeAnsweredByColons(data, size, strength != 0, scanLimit, minScanBytes,
                                             TextSettings().logWarnings.load() != 0, container)) {
    return false;
  }
  *probe = ProbeWholeText(data, size);
  return probe->noField;
}

int32_t CMIMELexer::GetEngineInterface(void** out) {
  if (!out) return -1;
  *out = mime_.get();
  return 1;
}

int32_t CMIMELexer::ScanByte(uint8_t byte) {
  if (disabled_ || !ident_) return kScanNotMine;
  const int32_t r = ident_->ScanByte(byte);
  byteMode_ = !runs_ && ident_->byteMode();
  found_ = ident_->found();
  return r;
}

// The header bytes the token machine reads one by one are taken in runs
// here, not one per call of the reader.
int32_t CMIMELexer::ScanBlock(const uint8_t* block, uint32_t* left, uint32_t* position, uint32_t* count) {
  if (!block || !left || !position || !count) return -1;
  if (disabled_ || !ident_) return kScanNotMine;
  // The reader's first block, shorter than a read, is the whole text: most
  // texts are turned away on it in one pass over its colons.
  if (*count == 0 && *position == 0 && *left < kTextReadSize && ident_->RejectWhole(block, *left)) {
    found_ = false;
    return kScanNotMine;
  }
  const int32_t r = ident_->byteMode() ? ident_->ScanBytes(block, left, position, count)
                                       : ident_->ScanBlock(block, left, position, count);
  byteMode_ = !runs_ && ident_->byteMode();
  found_ = ident_->found();
  return r;
}

int32_t CMIMELexer::EndOfInput(uint32_t total) {
  if (disabled_ || !ident_) return kScanNotMine;
  const int32_t r = ident_->EndOfInput(total);
  found_ = ident_->found();
  return r;
}

// The records are written out and the work file closed; it stays on disk
// for the part pass.
int32_t CMIMELexer::IdentifyDone(int32_t result) {
  if (container_) container_->SetAttributeStateInitialized();
  if (!ident_) return 1;
  lineStyle_ = ident_->lineStyle();
  mimetok::MIMETokenParser* tokens = ident_->parser();
  const bool ok = tokens->CloseWorkFile() && !tokens->failed();
  if (warnings_) warnings_->Close();
  return ok || result != 0 || !found_ ? 1 : -1;
}

int32_t CMIMELexer::Finish() {
  if (warnings_) warnings_->Close();
  return 1;
}

const char* CMIMELexer::LineEnding() const {
  switch (tokMode_ ? lineStyle_ : parser_ ? parser_->lineEndingKind() : 3) {
    case 1:
      return "\r";
    case 2:
      return "\n";
    default:
      return "\r\n";
  }
}

int32_t CMIMELexer::Describe(TextPartInfo* info) {
  info->name = new (std::nothrow) char[part_.name.size() + 1];
  info->name2 = new (std::nothrow) char[part_.name2.size() + 1];
  if (!info->name || !info->name2) return kLexNoMemory;
  memcpy(info->name, part_.name.c_str(), part_.name.size() + 1);
  memcpy(info->name2, part_.name2.c_str(), part_.name2.size() + 1);
  info->nameCharset = part_.charset;
  int64_t length = part_.bodyEnd - int64_t(part_.bodyStart) + 1;
  info->compressedSize = length > 0 ? uint32_t(length) : 0;
  info->uncompressedSize = kTextSizeUnknown;
  info->partKind = part_.partKind;
  info->attributes = 0;
  info->attributeType = 0;
  info->headerKnown = true;
  info->headerFrom = part_.headerStart;
  info->bodyStart = part_.bodyStart;
  if (tokens()) {
    // The Date field as the token machine read it.
    const mimetok::TokenDate& date = tokens()->date();
    info->year = date.year;
    info->month = date.month;
    info->day = date.day != 0 ? date.day : 1;  // a Date field without its day
    info->hour = date.hour;
    info->minute = date.minute;
    info->second = date.second;
  } else {
    const mimeparse::MessageDate& date = parser_->date();
    info->year = date.year;
    info->month = date.month;
    info->day = date.day;
    info->hour = date.hour;
    info->minute = date.minute;
    info->second = date.second;
  }
  info->millisecond = 0;
  if (reader_) reader_->nameCharset = part_.charset;
  return kLexOk;
}

int32_t CMIMELexer::FirstPart(DecFile input, TextPartInfo* info) {
  if (!input) return kLexFailed;
  tokMode_ = TokensUsable();
  walkerDone_ = true;
  if (tokMode_) {
    parser_.reset();
    if (!tokParts_) {
      tokParts_.reset(new (std::nothrow) mimetok::MIMETokenParts(tokens()->tokPath()));
      if (!tokParts_) return kLexNoMemory;
    }
    return TokenStep(tokParts_->FirstPart(&tokPart_), info);
  }
  // Without the records, a line walk of the message gives the parts.
  uint32_t start = 0, end = 0;
  if (!MessageRange(input, &start, &end)) return kLexFailed;
  if (dec_fseek64(input, 0, SEEK_END) != 0) return kLexFailed;
  const int64_t size = dec_ftell64(input);
  if (size < 0 || size > 0xFFFFFFFE) return kLexFailed;
  containerEnd_ = uint32_t(size);
  parser_.reset(new (std::nothrow) mimeparse::CMIMEParser(input, start, end, container_));
  if (!parser_) return kLexNoMemory;
  parser_->AttachAttributesTo(&attachedBlocks_);
  parser_->SetReportKinds(false);  // the token machine reported them
  return NextPart(info);
}

bool CMIMELexer::TokensUsable() const {
  return tokens() && !tokens()->tokPath().empty() && !tokens()->failed();
}

void CMIMELexer::NoteTextBody(bool text) {
  if (container_) container_->SetProperty(kMIMEDisableTextBodies, text ? 1 : 0);
}

int32_t CMIMELexer::TokenStep(int32_t r, TextPartInfo* info) {
  // The line walk keeps one part ahead: the header blocks it attaches and
  // the kind it reports are there before the part is handed out.
  auto walk = [this]() {
    mimeparse::Part ignored;
    if (!walkerDone_ && (!parser_ || parser_->NextPart(&ignored) != 1)) walkerDone_ = true;
  };
  walk();
  havePart_ = r == 1;
  if (r != 1) {
    if (r == 0) {
      while (!walkerDone_) walk();
      return 0;
    }
    return r == kLexNoMemory ? kLexNoMemory : kLexFailed;
  }
  part_ = mimeparse::Part();
  part_.headerStart = tokPart_.headerStart;
  part_.deleteStart = tokPart_.hasDelimiter ? tokPart_.headerStart : tokPart_.start;
  part_.bodyStart = tokPart_.start;
  part_.bodyEnd = tokPart_.end;
  part_.encoding = tokPart_.encoding;
  part_.encrypted = tokPart_.encoding == mimeparse::kEncEncrypted;
  part_.name = tokPart_.name;
  part_.name2 = tokPart_.name2;
  part_.charset = tokPart_.charset;
  part_.partKind = tokPart_.partKind;
  // A part of a multipart/digest without a Content-Type is a message
  // (RFC 2046): its child is read as one.
  NoteTextBody(!tokPart_.attachment &&
               (tokPart_.contentType == 76 || (tokPart_.contentType == -1 && !tokPart_.digestDefault)));
  return Describe(info);
}

int32_t CMIMELexer::NextPart(TextPartInfo* info) {
  if (tokMode_ && tokParts_) return TokenStep(tokParts_->NextPart(&tokPart_), info);
  if (!parser_) return kLexFailed;
  int32_t r = parser_->NextPart(&part_);
  havePart_ = r == 1;
  if (r != 1) return r == 0 ? 0 : kLexFailed;
  NoteTextBody(part_.dispositionValue.type != "attachment" &&
               ((part_.type.type.empty() && !part_.digestDefault) || part_.type.type == "text"));
  return Describe(info);
}

int32_t CMIMELexer::SkipPart() { return kLexOk; }

bool CMIMELexer::TakeNestingCeiling() {
  if (ceilingTaken_) return false;
  ceilingTaken_ = (tokens() && tokens()->boundariesDropped()) || (parser_ && parser_->ceilingHit());
  return ceilingTaken_;
}

int32_t CMIMELexer::ExtractPart(const char* path, DecFile input) {
  if (!havePart_ || !path) return kLexFailed;
  const TextLimits limits = CurrentTextLimits();
  if (part_.encoding == mimeparse::kEncEncrypted) return kLexEncrypted;
  // Only a body that ends before it starts is empty; one byte is one byte.
  if (part_.bodyEnd < int64_t(part_.bodyStart)) {
    DecFile out = dec_fopen(path, "w+b");
    if (!out) return kLexFailed;
    return dec_fclose(out) == 0 ? kLexOk : kLexFailed;
  }
  mimecodec::Encoding encoding = part_.encoding == mimeparse::kEncBase64 ? mimecodec::Encoding::kBase64
                                 : part_.encoding == mimeparse::kEncQP   ? mimecodec::Encoding::kQuotedPrintable
                                                              : mimecodec::Encoding::kPlain;
  return mimecodec::ExtractRangeToFile(encoding, input, part_.bodyStart, uint32_t(part_.bodyEnd), path, limits);
}

std::string MIMESafeContentType(const std::string& type) {
  auto token = [](const std::string& t) {
    if (t.empty()) return false;
    for (unsigned char c : t) {
      if (c <= 32 || c >= 127 || strchr("()<>@,;:\\\"/[]?=", c)) return false;
    }
    return true;
  };
  size_t slash = type.find('/');
  if (slash == std::string::npos || !token(type.substr(0, slash)) || !token(type.substr(slash + 1))) {
    return "application/octet-stream";
  }
  return type;
}

std::string MIMEQuotedParameter(const std::string& attribute, const std::string& value) {
  bool ascii = true;
  for (unsigned char c : value) ascii = ascii && c < 128;
  if (!ascii) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out = attribute + "*=utf-8''";
    for (unsigned char c : value) {
      if (c < 32 || c == 127) continue;
      if (isalnum(c) || strchr("!#$&+-.^_`|~", c)) {
        out += char(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  }
  std::string out = attribute + "=\"";
  for (unsigned char c : value) {
    if (c < 32 || c == 127) continue;  // controls, CR and LF among them, are dropped
    if (c == '"' || c == '\\') out += '\\';
    out += char(c);
  }
  out += '"';
  return out;
}

namespace {

// The keyword code of the type word "message".
constexpr int32_t kMIMEWordMessage = 88;

}  // namespace

int32_t CMIMELexer::ReplacePart(TextPartChange* change, uint8_t* keepExtracted, uint8_t* newFileTaken) {
  if (!havePart_ || !change || !reader_) return kLexFailed;
  const uint32_t kind = reader_->foundKind;
  if ((kind == kTextKindMIME || kind == kTextKindUUE || kind == kTextKindBinHex) &&
      (part_.encoding == mimeparse::kEncUUE || part_.encoding == mimeparse::kEnc7bit)) {
    // A part without a transfer encoding field is not taken as it is: the
    // new bytes may be binary, so they go in base64 under an inserted
    // field.
    change->useAsIs = 1;
  }
  // A message part (message/rfc822 and its kin) may carry only 7bit, 8bit
  // or binary (RFC 2046 5.2): readers do not decode base64 there and would
  // find no message inside. Its new bytes are the message rebuilt from its
  // own lines (a part within it removed, or rewritten in base64), so they
  // go in as they are and the field stays.
  const bool messagePart = tokMode_ ? tokPart_.contentType == kMIMEWordMessage : part_.type.type == "message";
  if (messagePart &&
      (part_.encoding == mimeparse::kEnc7bit || part_.encoding == mimeparse::kEnc8bit ||
       part_.encoding == mimeparse::kEncBinary || part_.encoding == mimeparse::kEncNone)) {
    change->useAsIs = 1;
  }
  const uint32_t bodyEnd = uint32_t(part_.bodyEnd);  // bodyStart - 1 for an empty body: an insertion
  if (change->useAsIs || change->partKind > 1) {
    if (!change->dataFile) return kLexFailed;
    change->start = part_.bodyStart;
    change->end = bodyEnd;
    if (reader_->WriteMarkReplace(*change) < 0) return kLexFailed;
    if (keepExtracted) *keepExtracted = 1;
    if (newFileTaken) *newFileTaken = 1;
    return kLexOk;
  }
  if (tokMode_) return ReplaceTokenPart(change, keepExtracted, newFileTaken);
  char rep[kDecNameSize];
  if (reader_->CreateWorkFile(".rep", rep) < 0) return kLexFailed;
  DecFile in = change->dataFile ? dec_fopen(change->dataFile, "rb") : nullptr;
  DecFile out = dec_fopen(rep, "wb");
  bool ok = in && out && mimecodec::EncodeBase64File(in, out, LineEnding()) == 1;
  if (in) dec_fclose(in);
  if (out && dec_fclose(out) != 0) ok = false;
  if (!ok) {
    dec_remove(rep);
    return kLexFailed;
  }
  // The header edits, each a literal mark over the field it rewrites.
  const std::string eol = LineEnding();
  const std::string newName = change->newName && change->name ? change->name : "";
  auto literal = [&](uint32_t start, uint32_t end, const std::string& text) {
    TextPartChange edit;
    edit.literal = text.c_str();
    edit.literalLength = uint32_t(text.size());
    edit.start = start;
    edit.end = end;
    return reader_->WriteMarkReplace(edit) >= 0;
  };
  auto rebuildField = [&](const char* field, const mimeparse::ContentField& value, bool withSubtype, const char* nameKey,
                          const std::string& type) {
    std::string text = std::string(field) + ": ";
    if (!type.empty()) {
      text += type;
    } else {
      text += value.type.empty() ? (withSubtype ? "application" : "attachment") : value.type;
      if (withSubtype) text += "/" + (value.subtypeRaw.empty() ? std::string("octet-stream") : value.subtypeRaw);
    }
    bool hadName = false;
    std::string oldName;
    for (const mimeparse::Param& param : value.params) {
      if (param.name == nameKey) {
        hadName = true;
        continue;
      }
      if (!type.empty()) continue;  // a new type keeps only the name
      std::string raw;
      for (char c : param.raw) {
        if (c == '\n') {
          raw += eol;
        } else if (c != '\r') {
          raw += c;
        }
      }
      text += ";" + eol + "\t" + raw;
    }
    if (hadName) {
      const std::string& name = !newName.empty() ? newName
                                : std::string(nameKey) == "name" ? part_.name
                                                                 : part_.name2;
      text += ";" + eol + "\t" + MIMEQuotedParameter(nameKey, name);
    }
    return text;
  };
  bool edited = true;
  const std::string contentType = change->contentType && change->contentType[0]
                                      ? MIMESafeContentType(change->contentType)
                                      : std::string();
  if (part_.contentType.present && (!contentType.empty() || !newName.empty())) {
    edited = edited && literal(part_.contentType.start, part_.contentType.end - 1,
                               rebuildField("Content-Type", part_.type, true, "name", contentType));
  }
  if (edited && part_.disposition.present && !newName.empty()) {
    edited = literal(part_.disposition.start, part_.disposition.end - 1,
                     rebuildField("Content-Disposition", part_.dispositionValue, false, "filename", ""));
  }
  if (edited && part_.transferEncoding.present) {
    edited = literal(part_.transferEncoding.start, part_.transferEncoding.end - 1,
                     "Content-Transfer-Encoding: base64");
  } else if (edited && part_.hasBlank) {
    edited = literal(part_.blankStart, part_.blankStart - 1, "Content-Transfer-Encoding: base64" + eol);
  }
  if (!edited) {
    dec_remove(rep);
    return kLexFailed;
  }
  TextPartChange body = *change;
  body.literal = nullptr;
  body.dataFile = rep;
  body.start = part_.bodyStart;
  body.end = bodyEnd;
  if (reader_->WriteMarkReplace(body) < 0) {
    dec_remove(rep);
    return kLexFailed;
  }
  change->start = body.start;
  change->end = body.end;
  return kLexOk;
}

namespace {

// Where the parameter whose "=" is at equals begins: the name's bytes
// before it (letters, digits, "*", "-", "_"), within 128 bytes.
uint32_t MIMETokParameterStart(DecFile input, uint32_t equals) {
  if (!input || equals == 0) return equals;
  const int64_t saved = dec_ftell64(input);
  const uint32_t from = equals > 128 ? equals - 128 : 0;
  uint8_t bytes[128];
  uint32_t at = equals;
  if (dec_fseek64(input, from, SEEK_SET) == 0) {
    size_t got = dec_fread(bytes, 1, equals - from, input);
    if (got == equals - from) {
      while (at > from) {
        uint8_t c = bytes[at - 1 - from];
        if (!(isalnum(c) || c == '*' || c == '-' || c == '_')) break;
        --at;
      }
    }
  }
  if (saved >= 0) dec_fseek64(input, saved, SEEK_SET);
  return at;
}

}  // namespace

int32_t CMIMELexer::ReplaceTokenPart(TextPartChange* change, uint8_t*, uint8_t*) {
  char rep[kDecNameSize];
  if (reader_->CreateWorkFile(".rep", rep) < 0) return kLexFailed;
  DecFile in = change->dataFile ? dec_fopen(change->dataFile, "rb") : nullptr;
  DecFile out = dec_fopen(rep, "wb");
  bool ok = in && out && mimecodec::EncodeBase64File(in, out, LineEnding()) == 1;
  if (in) dec_fclose(in);
  if (out && dec_fclose(out) != 0) ok = false;
  std::vector<mimetok::TokHeaderEdit> edits;
  const std::string newName = change->newName && change->name ? change->name : "";
  const std::string newType = change->contentType && change->contentType[0]
                                  ? MIMESafeContentType(change->contentType)
                                  : std::string();
  if (ok) {
    ok = tokParts_->RewriteHeaders(tokPart_, newName.empty() ? nullptr : &newName,
                                   newType.empty() ? nullptr : &newType, LineEnding(), &edits) == 1;
  }
  // Each edit is a literal mark over the header bytes it rewrites; names
  // enter quoted and escaped, never as header lines of their own.
  for (size_t i = 0; ok && i < edits.size(); ++i) {
    mimetok::TokHeaderEdit& edit = edits[i];
    if (edit.nameKey && edit.text.empty()) {
      edit.start = MIMETokParameterStart(reader_->input, edit.start);
      edit.text = MIMEQuotedParameter(edit.nameKey, newName);
    } else if (edit.nameKey) {
      edit.text += MIMEQuotedParameter(edit.nameKey, newName.empty() ? part_.name : newName);
    }
    TextPartChange mark;
    mark.literal = edit.text.c_str();
    mark.literalLength = uint32_t(edit.text.size());
    mark.start = edit.start;
    mark.end = edit.end;
    ok = reader_->WriteMarkReplace(mark) >= 0;
  }
  if (ok) {
    TextPartChange body = *change;
    body.literal = nullptr;
    body.dataFile = rep;
    body.start = part_.bodyStart;
    body.end = uint32_t(part_.bodyEnd);
    ok = reader_->WriteMarkReplace(body) >= 0;
    change->start = body.start;
    change->end = body.end;
  }
  if (!ok) {
    dec_remove(rep);
    return kLexFailed;
  }
  return kLexOk;
}

// A new part's bytes go in right before the current part's body: the mark
// covers no byte (end = start - 1), so the body's first byte stays.
int32_t CMIMELexer::InsertPart(TextPartChange* change) {
  if (!havePart_ || !change || !change->dataFile || !reader_) return kLexFailed;
  change->start = part_.bodyStart;
  change->end = part_.bodyStart - 1;
  return reader_->WriteMarkInsert(*change) < 0 ? kLexFailed : kLexOk;
}

// Every line of the input that is a delimiter line of `marker` ("--" and
// the boundary): its start, and whether it is the closing one; null when
// the input cannot be read.
const std::vector<CMIMELexer::DelimiterLine>* CMIMELexer::DelimiterLines(DecFile in, const std::string& marker) {
  if (in != delimitersOf_) {
    delimiterLines_.clear();
    delimitersOf_ = in;
  }
  if (auto known = delimiterLines_.find(marker); known != delimiterLines_.end()) return &known->second;
  if (dec_fseek64(in, 0, SEEK_SET) != 0) return nullptr;
  std::vector<DelimiterLine> found;
  std::vector<DelimiterLine>* lines = &found;
  std::vector<uint8_t> piece(65536);
  std::string head;
  uint32_t lineAt = 0, at = 0;
  bool lineStart = true;
  auto judge = [&]() {
    if (head.compare(0, marker.size(), marker) != 0) return;
    const std::string rest = head.substr(marker.size());
    if (rest.compare(0, 2, "--") == 0) {
      lines->push_back(DelimiterLine{lineAt, true});
    } else if (rest.empty() || rest[0] == ' ' || rest[0] == '\t' || rest[0] == '\r' || rest[0] == '\n') {
      lines->push_back(DelimiterLine{lineAt, false});
    }
  };
  for (;;) {
    const size_t got = dec_fread(piece.data(), 1, piece.size(), in);
    for (size_t i = 0; i < got; ++i, ++at) {
      if (lineStart) {
        lineAt = at;
        head.clear();
        lineStart = false;
      }
      const char c = char(piece[i]);
      if (head.size() < marker.size() + 2) head += c;
      if (c == '\n') {
        judge();
        lineStart = true;
      }
    }
    if (got < piece.size()) break;
  }
  if (!lineStart) judge();
  return &(delimiterLines_[marker] = std::move(found));
}

// Whether the current part is the last one its multipart still holds
// (every sibling before it removed, none after it): removing it would
// leave a multipart without a part, which readers take as damaged.
// *delimiter is where its delimiter line starts (the part's start may
// hold the line break before it), *contentStart where its header begins,
// after that line.
bool CMIMELexer::LastPartStanding(uint32_t* delimiter, uint32_t* contentStart) {
  DecFile in = reader_ ? reader_->input : nullptr;
  if (!in || (tokMode_ ? !tokPart_.hasDelimiter : part_.headerStart == 0)) return false;
  const int64_t saved = dec_ftell64(in);
  bool last = false;
  char bytes[1026];
  size_t got = 0;
  if (dec_fseek64(in, part_.headerStart, SEEK_SET) == 0) got = dec_fread(bytes, 1, sizeof bytes, in);
  size_t skip = 0;
  if (got >= 2 && bytes[0] == '\r' && bytes[1] == '\n') {
    skip = 2;
  } else if (got >= 1 && (bytes[0] == '\r' || bytes[0] == '\n')) {
    skip = 1;
  }
  const char* line = bytes + skip;
  got -= skip;
  *delimiter = part_.headerStart + uint32_t(skip);
  size_t length = 0;
  while (length < got && line[length] != '\r' && line[length] != '\n') ++length;
  std::string marker(line, length);
  while (!marker.empty() && (marker.back() == ' ' || marker.back() == '\t')) marker.pop_back();
  const std::vector<DelimiterLine>* all = nullptr;
  if (length < got && marker.size() > 2 && marker.compare(0, 2, "--") == 0 && (all = DelimiterLines(in, marker))) {
    const std::vector<DelimiterLine>& lines = *all;
    size_t at = 0;
    while (at < lines.size() && !(lines[at].start == *delimiter && !lines[at].closes)) ++at;
    if (at < lines.size()) {
      last = at + 1 >= lines.size() || lines[at + 1].closes;
      for (size_t i = at; last && i-- > 0 && !lines[i].closes;) {
        if (std::find(removedDelimiters_.begin(), removedDelimiters_.end(), lines[i].start) == removedDelimiters_.end())
          last = false;
      }
      size_t end = length + (line[length] == '\r' && length + 1 < got && line[length + 1] == '\n' ? 2 : 1);
      *contentStart = *delimiter + uint32_t(end);
    }
  }
  if (saved >= 0) dec_fseek64(in, saved, SEEK_SET);
  return last;
}

int32_t CMIMELexer::DeletePart(TextPartChange* change) {
  if (!havePart_ || !change || !reader_) return kLexFailed;
  uint32_t delimiter = 0, contentStart = 0;
  if (LastPartStanding(&delimiter, &contentStart)) {
    // The part gives way to a short text part that says so: the multipart
    // keeps a part, as RFC 2046 asks.
    const std::string eol = LineEnding();
    const std::string text = "Content-Type: text/plain; charset=us-ascii" + eol + eol + "This part was removed.";
    TextPartChange note;
    note.literal = text.c_str();
    note.literalLength = uint32_t(text.size());
    note.start = contentStart;
    note.end = part_.bodyEnd < int64_t(contentStart) ? contentStart - 1 : uint32_t(part_.bodyEnd);
    if (reader_->WriteMarkReplace(note) < 0) return kLexFailed;
    change->start = note.start;
    change->end = note.end;
    return kLexOk;
  }
  if (delimiter != 0) removedDelimiters_.push_back(delimiter);
  change->start = part_.deleteStart;
  change->end = uint32_t(part_.bodyEnd);
  if (part_.bodyEnd < int64_t(part_.deleteStart)) return kLexOk;  // nothing to remove
  return reader_->WriteMarkDelete(*change) < 0 ? kLexFailed : kLexOk;
}
