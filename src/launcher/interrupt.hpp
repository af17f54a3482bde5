// The interrupt handler.
#pragma once

#include "shared/base/error.hpp"

namespace launcher::utils {

// Installs the SIGINT handler: logs "Exiting..." and ends the process with status 0.
[[nodiscard]] shared::Status set_sigint_handler();

}  // namespace launcher::utils
