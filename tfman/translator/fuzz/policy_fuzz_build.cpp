// One build's half of policy_fuzz (compiled once per build): the stream
// form's text line by line against the daemon reader's rules and its own
// line grammar, and the registry form's key map (no commit).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "tfman/translator/registrycollector.h"
#include "tfman/translator/tests/grcreadback.h"
#include "tfman/translator/tests/grcshape.h"
#include "tfman/translator/translator.h"

PT_NAMESPACE_BEGIN

void FuzzOne(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  std::ostringstream out;
  bool ok = TranslatePolicyToStream(text, size, out, nullptr);
  const std::string settings = out.str();
  if (!settings.starts_with("[KEYS]\n") || settings.back() != '\n') std::abort();
  size_t start = 0;
  while (start < settings.size()) {
    size_t end = settings.find('\n', start);
    std::string_view line(settings.data() + start, end - start);
    std::string why = grcshape::CheckLine(line, !ok);
    if (why.empty()) why = grcreadback::CheckLine(line, !ok);
    if (!why.empty()) {
      std::fprintf(stderr, "unsound line (%s): %.*s\n", why.c_str(), static_cast<int>(line.size()), line.data());
      std::abort();
    }
    start = end + 1;
  }

  RegistrySettingsCollector collector;
  TranslatePolicyToKeyMap(text, size, &collector, nullptr);
  for (const auto& [key, values] : collector.Keys()) {
    // Keys come from templates and checked macro texts only.
    if (key.empty() || key.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) std::abort();
    for (const RegistrySettingsCollector::CollectedValue& v : values) {
      if (v.type < 1 || v.type > 4) std::abort();
    }
  }
}

PT_NAMESPACE_END
