/*
 * Maps the vanilla generator's error to a sentence for display and to its bare enumerator name for
 * debug output.
 */
#include "shared/loader_generator/vanilla_error.hpp"

namespace shared::loader_generator::vanilla {

std::string error_display(VanillaGeneratorError e) {
    switch (e) {
        case VanillaGeneratorError::VersionNotFound:
            return "Vanilla version not found";
    }
    // Reached only by a value outside the enumerators.
    return "Vanilla version not found";
}

std::string error_debug(VanillaGeneratorError e) {
    switch (e) {
        case VanillaGeneratorError::VersionNotFound:
            return "VersionNotFound";
    }
    return "VersionNotFound";
}

}  // namespace shared::loader_generator::vanilla
