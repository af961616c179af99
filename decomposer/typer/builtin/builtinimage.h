// The built-in typer definitions image, generated at build time by mktydef
// from the content-type rows, and the typer the identification of objects
// works with.
#pragma once

#include <cstdint>

#include "decomposer/datasource/datasource.h"
#include "decomposer/typer/typer.h"

namespace DecTyper {

inline constexpr uint32_t kBuiltinTyperImageSize = 24685;
extern const uint8_t kBuiltinTyperImage[kBuiltinTyperImageSize];

// A memory data source over the built-in image (not owned).
Status MakeBuiltinImageSource(dataSource::DataSource& out);
// Definitions loaded from the built-in image, and a typer over them.
Status CreateBuiltinTyper(TyperDefinition& definitions, Typer& typer);

}  // namespace DecTyper
