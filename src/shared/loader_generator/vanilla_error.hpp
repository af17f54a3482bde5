// The vanilla generator's one failure: a game version the manifest does not list.
#pragma once

#include <string>

namespace shared::loader_generator::vanilla {

enum class VanillaGeneratorError { VersionNotFound };
std::string error_display(VanillaGeneratorError e);  // "Vanilla version not found"
std::string error_debug(VanillaGeneratorError e);    // "VersionNotFound"

}  // namespace shared::loader_generator::vanilla
