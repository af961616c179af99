/*
 * Answers 0 for any keys, subkey and scan context, reading none.
 */
#include "daemon/virusevent.h"
int IsFileException(const HKEY*, const char*, ScanContext*) { return 0; }
