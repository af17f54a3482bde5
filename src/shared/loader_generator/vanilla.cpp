/*
 * Produces the metadata of a plain game version and offers the two steps for loading and saving
 * version files. `generate` only calls `read_or_download_base` and wraps its result as a chain of
 * one; `save_version_metadata` takes no part in that path.
 */
#include "shared/loader_generator/vanilla.hpp"

#include "shared/base/file_io.hpp"
#include "shared/logs.hpp"
#include "shared/paths/paths.hpp"
#include "shared/runtime/runtime.hpp"

namespace shared::loader_generator::vanilla {

namespace {

const std::shared_ptr<spdlog::logger>& vanilla_log() {
    static const auto l = logs::get("shared::loader_generator::vanilla");
    return l;
}

}  // namespace

Result<version::version_metadata::VersionMetadata> read_or_download_base(
    const version::version_manifest::VersionInfo& info, const std::filesystem::path& base_dir,
    std::stop_token stop) {
    const auto ref = info.get_parent_metadata_info();
    const auto versions_dir = TRY(paths::get_versions_dir(base_dir));
    return version::version_metadata::VersionMetadata::read_or_download(ref, versions_dir,
                                                                        std::move(stop));
}

Result<std::filesystem::path> save_version_metadata(
    const version::version_metadata::VersionMetadata& metadata,
    const std::filesystem::path& versions_dir) {
    // The path is settled first, so a refused id returns before anything is written.
    auto path = TRY(paths::get_metadata_path(versions_dir, metadata.id));
    const std::string text = version::version_metadata::to_json_string(metadata);
    // The lambda holds `path` and `text` by reference, so both must stay alive until
    // `run_blocking` has returned the write's status.
    TRY(runtime::run_blocking([&]() -> Status { return files::write_file_atomic(path, text); }));
    return path;
}

Result<generator::GeneratorResult> VanillaGenerator::generate(const std::filesystem::path& base_dir,
                                                              std::stop_token stop) const {
    vanilla_log()->info("Generating vanilla version \"{}\", minecraft version {}", name,
                        version_info.id);
    vanilla_log()->info("Downloading version metadata");
    // A failure or a stop returns here, so the closing log line appears only after success.
    auto metadata = TRY(read_or_download_base(version_info, base_dir, std::move(stop)));
    vanilla_log()->info("Vanilla version \"{}\" generated", name);
    generator::GeneratorResult out;
    // The single entry is both the root and the version to run; `extra_libs_paths` stays empty.
    out.metadata.push_back(std::move(metadata));
    return out;
}

}  // namespace shared::loader_generator::vanilla
