/*
 * Runs XSLT stylesheets over XML held in memory, using libxml2 and libxslt with the processor's
 * file and network access forbidden. Both applyxslt overloads lead into Transform, which sets the
 * library up when needed, parses both texts under the same limits, then compiles, runs and
 * serialises. The security preferences are shared by the whole process, while error messages go to
 * a string that belongs to the transformation running on the current thread. destroyxslt frees
 * preferences that transformations use, so it must run only when none is in progress.
 */
#include "bexutil/xmlhelper.h"

#include <libxml/parser.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/variables.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "bexutil/xml.h"

namespace util {

namespace {

std::mutex setupLock;
// Doubles as the setup flag: non-null only once initxslt has completed, null again after
// destroyxslt.
xsltSecurityPrefsPtr securityPrefs = nullptr;

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct StyleFree {
  void operator()(xsltStylesheet* style) const { xsltFreeStylesheet(style); }
};
struct ContextFree {
  void operator()(xsltTransformContext* context) const { xsltFreeTransformContext(context); }
};
struct ParserFree {
  void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};

// The processor's messages for one transformation, collected per thread.
thread_local std::string* errors = nullptr;

// Messages longer than the buffer are cut to 511 characters. The size test comes before the
// append, so a collector holding exactly 4096 bytes still takes one more message and can reach
// 4096 + 511 = 4607.
void CollectError(void*, const char* format, ...) {
  if (!errors || errors->size() > 4096) return;
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  *errors += line;
}

// The parser calls this on meeting a DOCTYPE. It reports back through _private, which
// ParseHardened points at its local flag, then ends the parse.
void RefuseDoctypeDecl(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* parser = static_cast<xmlParserCtxtPtr>(context);
  *static_cast<bool*>(parser->_private) = true;
  xmlStopParser(parser);
}

// CDATA sections are read as text, as xsltproc reads both documents, so
// that results match its output. The XML layer's hardening: no network, no entities substituted, no DTD
// loaded, any DOCTYPE refused, the size limit applied.
std::unique_ptr<xmlDoc, DocFree> ParseHardened(const std::string& text, std::string& reason) {
  // The second bound keeps the cast to int further down from overflowing, whatever the configured
  // limit is.
  if (text.size() > MaxDocumentBytes() || text.size() > size_t(INT32_MAX)) {
    reason = "document too large";
    return nullptr;
  }
  std::unique_ptr<xmlParserCtxt, ParserFree> parser(xmlNewParserCtxt());
  if (!parser) {
    reason = "no parser";
    return nullptr;
  }
  bool doctype = false;
  parser->_private = &doctype;
  // The handler table belongs to this one parser context, so other parsers in the process keep
  // their own.
  parser->sax->internalSubset = RefuseDoctypeDecl;
  xmlDoc* doc = xmlCtxtReadMemory(parser.get(), text.data(), int(text.size()), "memory:", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  std::unique_ptr<xmlDoc, DocFree> owned(doc);
  // Tested before well-formedness, so that a parse stopped by the handler is reported with its
  // specific reason.
  if (doctype) {
    reason = "DOCTYPE refused";
    return nullptr;
  }
  if (!owned || !parser->wellFormed) {
    reason = "not well-formed";
    return nullptr;
  }
  return owned;
}

}  // namespace

bool XmlHelper::initxslt() {
  std::lock_guard<std::mutex> hold(setupLock);
  if (securityPrefs) return true;
  xmlInitParser();
  xsltInit();
  xsltSecurityPrefsPtr prefs = xsltNewSecurityPrefs();
  if (!prefs) return false;
  bool ok = true;
  // The call stands to the left of &&, so each option is still set after an earlier one failed,
  // and one failure keeps ok false.
  for (xsltSecurityOption option : {XSLT_SECPREF_READ_FILE, XSLT_SECPREF_WRITE_FILE, XSLT_SECPREF_CREATE_DIRECTORY,
                                    XSLT_SECPREF_READ_NETWORK, XSLT_SECPREF_WRITE_NETWORK})
    ok = xsltSetSecurityPrefs(prefs, option, xsltSecurityForbid) == 0 && ok;
  if (!ok) {
    xsltFreeSecurityPrefs(prefs);
    return false;
  }
  // Stylesheet loading (xsl:import, xsl:include) consults the default
  // preferences; transformations get them set on their own context too.
  xsltSetDefaultSecurityPrefs(prefs);
  // Messages of stylesheet compilation go to the calling thread's
  // collector (none outside a transformation), never to stderr.
  xsltSetGenericErrorFunc(nullptr, CollectError);
  // Stored last, so a failed attempt leaves null behind and the next call starts over.
  securityPrefs = prefs;
  return true;
}

void XmlHelper::destroyxslt() {
  std::lock_guard<std::mutex> hold(setupLock);
  if (!securityPrefs) return;
  // Detached before it is freed, so that libxslt keeps no pointer to released memory.
  xsltSetDefaultSecurityPrefs(nullptr);
  xsltFreeSecurityPrefs(securityPrefs);
  securityPrefs = nullptr;
  // The parser's globals stay: the XML layer of this library keeps using
  // libxml2 in the same process.
  xsltCleanupGlobals();
}

// Stops at the first stage that fails and names it in error, followed by the collected messages if
// there are some. The result string is written only after serialisation has succeeded.
bool XmlHelper::Transform(const std::string& xml, const std::string& xsl,
                          const std::map<std::string, std::string>& parameters, std::string& result,
                          std::string* error) {
  std::string reasons;
  auto fail = [&](const std::string& why) {
    if (error) *error = reasons.empty() ? why : why + ": " + reasons;
    return false;
  };
  if (!initxslt()) return fail("XSLT processor not available");
  std::string* previous = errors;
  errors = &reasons;
  // Puts the former collector back on every return path. It is declared after reasons and so
  // destroyed before it, which keeps errors from pointing at a dead string.
  struct Restore {
    std::string* previous;
    ~Restore() { errors = previous; }
  } restore{previous};

  std::string why;
  std::unique_ptr<xmlDoc, DocFree> styleDoc = ParseHardened(xsl, why);
  if (!styleDoc) return fail("stylesheet " + why);
  // When compilation fails the document still belongs to styleDoc, which frees it, so the release
  // has to wait until after the check.
  std::unique_ptr<xsltStylesheet, StyleFree> style(xsltParseStylesheetDoc(styleDoc.get()));
  if (!style) return fail("stylesheet does not compile");
  styleDoc.release();  // the stylesheet owns it now
  std::unique_ptr<xmlDoc, DocFree> input = ParseHardened(xml, why);
  if (!input) return fail("document " + why);

  // Declared after the stylesheet and the input, the context is destroyed before them; it holds
  // pointers to both.
  std::unique_ptr<xsltTransformContext, ContextFree> context(xsltNewTransformContext(style.get(), input.get()));
  if (!context) return fail("no transformation context");
  if (xsltSetCtxtSecurityPrefs(securityPrefs, context.get()) != 0) return fail("security preferences not set");
  xsltSetTransformErrorFunc(context.get(), nullptr, CollectError);
  // Quoting passes each value as a plain string, not as an XPath expression: "1+1" arrives as
  // three characters, not as the number 2.
  for (const auto& [name, value] : parameters)
    if (xsltQuoteOneUserParam(context.get(), reinterpret_cast<const xmlChar*>(name.c_str()),
                              reinterpret_cast<const xmlChar*>(value.c_str())) != 0)
      return fail("parameter " + name + " refused");
  std::unique_ptr<xmlDoc, DocFree> output(
      xsltApplyStylesheetUser(style.get(), input.get(), nullptr, nullptr, nullptr, context.get()));
  // An output tree alone does not prove success: a run ended by xsl:message with terminate="yes"
  // also leaves the state other than OK.
  if (!output || context->state != XSLT_STATE_OK) return fail("transformation failed");
  xmlChar* bytes = nullptr;
  int length = 0;
  if (xsltSaveResultToString(&bytes, &length, output.get(), style.get()) != 0) return fail("result not serialised");
  // An empty result can come back as a null pointer with a success code, and becomes an empty
  // string here.
  result.assign(bytes ? reinterpret_cast<const char*>(bytes) : "", bytes ? size_t(length) : 0);
  xmlFree(bytes);
  return true;
}

bool XmlHelper::applyxslt(const char* xml, const char* xsl, char* output, size_t* size) {
  return applyxslt(xml, xsl, {}, output, size);
}

// Supports asking for the size first: a null output only stores the bytes needed, terminator
// included, so a 10-byte result gives 11. Each call runs the whole transformation, the size query
// too.
bool XmlHelper::applyxslt(const char* xml, const char* xsl, const std::map<std::string, std::string>& parameters,
                          char* output, size_t* size) {
  if (!xml || !xsl || !size) return false;
  std::string result;
  if (!Transform(xml, xsl, parameters, result)) return false;
  if (!output) {
    *size = result.size() + 1;
    return true;
  }
  // A buffer that is too small fails without touching output or size; the needed size comes from a
  // call with a null output.
  if (*size < result.size() + 1) return false;
  memcpy(output, result.c_str(), result.size() + 1);
  *size = result.size() + 1;
  return true;
}

}  // namespace util
