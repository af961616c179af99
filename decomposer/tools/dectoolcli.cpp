/*
 * Holds what dectool's commands share at the command line: the usage text, the tool object that
 * errors go through, a probe of an input path and a strict number parser. The probe reports a
 * refused path itself, while the parser prints nothing and leaves it to its caller to turn a
 * refusal into a usage error. Apart from the constant tool object no state is kept between calls.
 */
#include "decomposer/tools/dectoolcli.h"

#include <cerrno>
#include <cstdlib>

namespace {

// Adjacent literals join into one string, so each piece ends in its own newline. The defaults and
// exit statuses given here are plain text: a change to them in the code has to be repeated by
// hand.
constexpr char kUsage[] =
    "usage: dectool walk|trace [OPTIONS] FILE\n"
    "       dectool extract [OPTIONS] -o DIR FILE\n"
    "       dectool rebuild [OPTIONS] [--replace NAME=FILE]... [--change NAME]... [--delete NAME]...\n"
    "               [--rename NAME=NEW]... [--delete-only] [--no-check] -o OUT FILE\n"
    "       dectool type FILE...\n"
    "       dectool ident [--cfg F] [--mode N] [--opt ID=V]... [-f LIST] [FILE...]\n"
    "       dectool io copy [--budget B] [--limit L] [--tempdir D] [--via mem://NAME] SRC DST\n"
    "       dectool io range FILE START\n"
    "       dectool io stat PATH\n"
    "       dectool cfg dump F | cfg write F OUT\n"
    "       dectool typer dump-image OUT | stats | list | load IMAGE\n"
    "       dectool --help | --version\n"
    "Runs the container decomposer that wardend scans with on the files given.\n"
    "  walk        decomposes every member as a scan does; one line per object\n"
    "  trace       the same with each event and file call of the walk\n"
    "  extract     writes every member into DIR under a safe name of its own\n"
    "  rebuild     writes OUT: the container with members replaced by FILE,\n"
    "              changed, deleted or renamed (--delete-only: the file itself\n"
    "              may be deleted but neither changed nor replaced), once the\n"
    "              rebuilt copy passed the check wardend makes before a copy-back\n"
    "              (every member not acted on kept, by name and bytes); one that\n"
    "              fails it is not written (--no-check: written unchecked)\n"
    "  type        the typer's answer over each file's first 1,024 bytes\n"
    "  ident       the identification's answer for each file (and each line of LIST)\n"
    "  io          the decomposer's file layer: a copy (through a memory file\n"
    "              with --via), a file from byte START on, its sizes\n"
    "  cfg         reads (and writes again) a decomposer options file\n"
    "  typer       the typer's built-in definitions: written out, counted,\n"
    "              listed; an image file loaded\n"
    "OPTIONS:\n"
    "  --cfg F            the options file (default /etc/korvalis/bex/dec3.cfg)\n"
    "  --toy              adds the toy test format's engine\n"
    "  --summary          counts the objects in place of a line for each\n"
    "  --mode N           the decomposer's mode\n"
    "  --opt ID=V         sets option ID of the options file to V\n"
    "  --max-depth N      members nested deeper than N are not walked\n"
    "  --password P       a password for encrypted members (repeatable)\n"
    "  --decline NAME     the member NAME is not extracted (repeatable)\n"
    "  --max-extract B    the largest member an engine extracts, in bytes (0: no limit)\n"
    "  --max-members N    the walk of the file ends past N members\n"
    "  --max-bytes B      the walk of the file ends past B bytes written\n"
    "                     (0: no budget; default: OnDemandWalkBudgetMembers and\n"
    "                     OnDemandWalkBudgetMB of the options file, else none)\n"
    "FIFOs, sockets and device nodes are skipped with a message.\n"
    "Exit status: 0 done; 1 a file missing, unreadable or skipped, a walk that\n"
    "ended with an error result (a limit reached included), an output not\n"
    "written, or a rebuilt copy that failed its check; 2 a usage error;\n"
    "3 a rebuild that wrote nothing because it would delete the whole file.\n";

}  // namespace

// A const at namespace scope is local to its file by default; the extern declaration in the header
// is what lets other files link to this one.
const kor::cli::Tool kDectool{"dectool", kUsage};

// The caller must not print a second message. A special file is reported as "PATH: skipped:
// CAUSE", another failure as "PATH: CAUSE", and the result is false for both.
bool UsableInput(const std::string& path) {
  const kor::cli::Input in = kor::cli::ProbeInput(path, kor::cli::InputKind::kFile);
  if (in.ok) return true;
  kDectool.Error(path + (in.special ? ": skipped: " : ": ") + in.cause);
  return false;
}

// On failure out keeps its old value. A leading minus is refused up front because strtoull accepts
// one and wraps: -1 would come back as the largest value.
bool ParseCount(const char* text, uint64_t max, uint64_t* out) {
  if (!text || !*text || text[0] == '-') return false;
  // strtoull sets errno on overflow but does not clear it on success, so an old error would refuse
  // a good number.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = strtoull(text, &end, 0);
  // Text left over refuses the whole value: 12k stops at the k, and 08 at the 8, which is no octal
  // digit.
  if (errno || *end || v > max) return false;
  *out = v;
  return true;
}

int InvalidValue(const std::string& option, const std::string& value) {
  return kDectool.UsageError("invalid value '" + value + "' for " + option);
}
