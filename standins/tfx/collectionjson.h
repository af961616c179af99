// A session's parameters as JSON, as the stand-in records its last run:
// each key with its value (bool, numbers, GUID text, string objects as text,
// index-value collections as arrays, servers and proxies as objects).
// Passwords are written only as "(set)" or "".
#pragma once

#include <string>

#include "sdk/cx/include/cx_interfaces.h"

namespace tfxstandin {

std::string CollectionJson(cx::IKeyValueCollection* collection);
std::string JsonQuote(const std::string& text);

}  // namespace tfxstandin
