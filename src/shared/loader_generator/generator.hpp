// What every version generator (vanilla, Fabric, Forge, NeoForge) offers: it places
// an instance's version metadata files in the launcher directory and reports the
// chain it produced.
#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>
#include <vector>

#include "shared/base/error.hpp"
#include "shared/version/version_metadata.hpp"

namespace shared::loader_generator::generator {

struct GeneratorResult {
    // Root parent first, the version the instance runs last.
    std::vector<version::version_metadata::VersionMetadata> metadata;
    // Extra library files placed under `libraries` that the extra metadata must list.
    std::vector<std::filesystem::path> extra_libs_paths;
};

class VersionGenerator {
  public:
    virtual ~VersionGenerator() = default;
    // Writes only below `base_dir` (the launcher directory): metadata under
    // `versions`, libraries under `libraries`. Blocks the calling task; `stop`
    // ends it with the cancelled error.
    [[nodiscard]] virtual Result<GeneratorResult> generate(const std::filesystem::path& base_dir,
                                                           std::stop_token stop = {}) const = 0;
};

using VersionGeneratorPtr = std::unique_ptr<VersionGenerator>;

}  // namespace shared::loader_generator::generator
