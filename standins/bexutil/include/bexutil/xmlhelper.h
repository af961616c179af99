// The XSLT processor of the utility library, on libxslt.
//
// initxslt sets security preferences that deny every file and network
// access to stylesheets and to the documents they reach (document(),
// xsl:import, xsl:include, output documents): a transformation reads only
// the two texts it is given. Both texts are parsed with the same hardening
// as the XML layer (no network, no entity substitution, no DTD loading, no
// DOCTYPE). String parameters are passed as XSLT string values, quoted by
// the processor, so a value never becomes markup or an expression.
//
// The result is the serialisation that the stylesheet's xsl:output asks
// for, byte for byte what xsltproc writes for the same two documents.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace util {

class XmlHelper {
 public:
  // Idempotent; true when the processor is ready.
  static bool initxslt();
  // Releases what initxslt set up; a later initxslt sets it up again.
  static void destroyxslt();

  // Size protocol: with a null output the size the result needs (its NUL
  // included) is stored in *size; with an output of *size bytes the result
  // and its NUL are written and *size is set to the bytes written. False
  // when a text does not parse, the stylesheet does not compile, the
  // transformation fails or the output is too small.
  static bool applyxslt(const char* xml, const char* xsl, char* output, size_t* size);
  static bool applyxslt(const char* xml, const char* xsl, const std::map<std::string, std::string>& parameters,
                        char* output, size_t* size);

  // The same transformation into a string; false as above. `error` (when
  // given) receives the processor's reason.
  static bool Transform(const std::string& xml, const std::string& xsl,
                        const std::map<std::string, std::string>& parameters, std::string& result,
                        std::string* error = nullptr);
};

}  // namespace util
