/*
 * Derives the form of the product name that is used in directory names.
 */
#include "launcher/config/build_config.hpp"

#include <cctype>

namespace launcher::config::build_config {

std::string get_lower_launcher_name() {
    std::string out;
    for (char c : LAUNCHER_NAME) {
        // std::tolower is undefined for negative values, which a plain char may hold, hence the
        // cast.
        out += c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

}  // namespace launcher::config::build_config
