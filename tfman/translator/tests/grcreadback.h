// Every line of a settings text judged by the scanning daemon's own line
// grammar (daemon/grc/grcline.h), as its reader would take it: "[KEYS]", a
// key line with a path, a '#' comment or error line, or a value line whose
// typed data decodes. A value line the reader would take for a comment, a
// section or nothing at all is lost there, so it fails here. Beside the
// stricter shape check of grcshape.h, used by the golden tests and the fuzz
// target.
#pragma once

#include <string>
#include <string_view>

#include "daemon/grc/grcline.h"

namespace grcreadback {

// Empty when the daemon reads the line as written, else why not. A failed
// translation's text may hold the invalid numbers it reported:
// lenientNumbers accepts any D data then.
inline std::string CheckLine(std::string_view line, bool lenientNumbers = false) {
  const GrcLine read = ClassifyGrcLine(line);
  switch (read.kind) {
    case GrcLineKind::Comment:
      // Only the translator's own comment and error lines may read so.
      return line.starts_with("#") ? "" : "line read as a comment";
    case GrcLineKind::KeysSection:
      return "";
    case GrcLineKind::OtherSection:
      return "line read as a section";
    case GrcLineKind::Ignored:
      return "line the reader ignores";
    case GrcLineKind::Entry:
      break;
  }
  if (IsGrcKeyName(read.name)) return read.value.empty() ? "key line without a path" : "";
  const GrcValueName name = SplitGrcPrefixes(read.name);
  const std::string value = ReplaceGrcMacros(read.value, "/opt/Korvalis/korvalis_antivirus");
  if (lenientNumbers && !value.empty() && (value[0] == 'D' || value[0] == 'd')) return "";
  GrcData data;
  std::string error;
  if (!DecodeGrcData(value, &data, &error)) return "data the reader refuses: " + error;
  // The markers written are the markers read.
  const std::string_view head = line.substr(0, line.find('='));
  const bool admin = head.starts_with("@");
  const bool locked = head.starts_with("!") || head.starts_with("@!");
  if (name.admin != admin || name.locked != locked) return "markers read otherwise";
  return "";
}

}  // namespace grcreadback
