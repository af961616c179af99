// The update plug-in's log functions: printf-style texts of at most 1023
// characters to the host's debug log, under a module "tfman." + class name.
// The log pointer is set once by the plug-in's initialisation, before any
// of its threads exists, and only read afterwards.
#pragma once

#include "eventlog/idebuglog.h"

void SetTfDebugLog(IDebugLog* log);
IDebugLog* TfDebugLog();

// Nothing happens for a null or empty module or format, or without a log.
void TfLogDebug(const char* module, const char* format, ...) __attribute__((format(printf, 2, 3)));
void TfLogInfo(const char* module, const char* format, ...) __attribute__((format(printf, 2, 3)));
void TfLogError(const char* module, const char* format, ...) __attribute__((format(printf, 2, 3)));
