// The cause of the failure an engine is about to report, in words of its
// own ("Deflate format error"), beside the result code: an engine notes
// it on the walking thread before it reports the failure, and the host
// takes it with the failure it receives (dectool's walk line, the day's
// log). A result code names the kind of failure; this says what failed.
#pragma once

#include <string>

// Notes the cause of the failure about to be reported on the calling
// thread (its first 160 bytes); null or "" forgets a noted one.
void DecNoteFailureDetail(const char* text);
// Whether a cause is noted on the calling thread.
bool DecFailureDetailNoted();
// The noted cause, "" when none; it is forgotten.
std::string DecTakeFailureDetail();
