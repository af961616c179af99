/*
 * Declares the exception lookup over registry keys for one scan context.
 */
#pragma once
#include "base/registry.h"
#include "daemon/scancontext.h"
int IsFileException(const HKEY* keys, const char* subkey, ScanContext* request);
