// Entries of the policy translator: a server policy (XML) into registry
// values through the configuration service, or into the settings text on a
// caller's open stream. Only one translation of a build may run at a time.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

#include "tfman/translator/registrycollector.h"

PT_NAMESPACE_BEGIN

// Largest policy document translated; a larger one fails ("value too large").
inline constexpr size_t kMaxDocumentSize = 32u * 1024 * 1024;

// 0 when the document translated and its values below "$REGHALCROOT$" were
// committed under "Korvalis Bexguard"; -1 with nothing written when it did
// not. `reason`, when given, receives what stopped the translation.
int TranslatePolicyToRegistry(const std::string& document, std::string* reason = nullptr);

// The stream form: "[KEYS]" and every line of the settings text are written
// to `out` as they arise. True only when the document translated and every
// line reached the stream; on false the caller discards what was written.
bool TranslatePolicyToStream(const char* text, size_t length, std::ostream& out, std::string* reason = nullptr);

// The registry form's collection without the commit: the key map the
// document yields.
bool TranslatePolicyToKeyMap(const char* text, size_t length, RegistrySettingsCollector* collector,
                             std::string* reason = nullptr);

PT_NAMESPACE_END

PT_NAMESPACE_BEGIN

// Diagnosis of the registry form (korpolicy keymap, the benchmark): the key
// map as lines of key, name, type and text separated by tabs; no commit.
bool WriteKeyMap(const char* text, size_t length, std::ostream& out, std::string* reason);

PT_NAMESPACE_END
