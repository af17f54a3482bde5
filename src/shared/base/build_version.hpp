// The build's version id: the commit hash of the sources, or VORN_BUILD_VERSION.
#pragma once

#include <string_view>

namespace shared::build_constants {

// Defined in a source file the build writes, so that a new commit recompiles that file only.
extern const std::string_view BUILD_VERSION;

}  // namespace shared::build_constants
