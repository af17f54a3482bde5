// Turning a packwiz pack into a local instance: the loader's version files through
// its generator, and extra metadata that describes every file of the pack (URL,
// digest, install path) for the ordinary instance sync to install. Nothing of the
// pack's own files is downloaded here.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/base/error.hpp"
#include "shared/build_constants.hpp"
#include "shared/loader_generator/forge_installer.hpp"
#include "shared/loader_generator/forge_types.hpp"
#include "shared/loader_generator/generator.hpp"
#include "shared/packwiz/model.hpp"
#include "shared/version/extra_version_metadata.hpp"
#include "shared/version/version_manifest.hpp"

namespace shared::packwiz::build {

namespace fs = std::filesystem;
namespace evm = version::extra_version_metadata;

struct PackwizInstance {
    version::version_manifest::VersionInfo version_info;
    std::string index_hash;  // the index `hash` of pack.toml as this build read it
};

// A file path or file name of a pack that would not stay one file inside the game
// directory: empty, ".", absolute, with a ".." segment or a NUL, or naming a directory.
struct UnsafePackPath {
    std::string path;
};
std::string error_display(const UnsafePackPath& e);
std::string error_debug(const UnsafePackPath& e);

// Where the services a build talks to live; tests point them at fakes.
struct Hosts {
    std::string game_manifest_url = std::string(build_constants::OFFICIAL_MANIFEST_URL);
    std::string fabric_meta_base = std::string(build_constants::FABRIC_META_BASE);
    loader_generator::forge::ForgeHosts forge{};
    loader_generator::forge::InstallerOptions installer{};
};

// The index hash that pack.toml names; the rest of it is dropped.
[[nodiscard]] Result<std::string> fetch_index_hash(const std::string& pack_url,
                                                   std::stop_token stop = {});

// `other_names`: the names of the other instances; a name that is one directory with
// one of them (letter case aside) is refused before anything is fetched or written.
[[nodiscard]] Result<PackwizInstance> generate_packwiz_instance(
    const fs::path& launcher_dir, const std::string& pack_url, const std::string& name,
    const std::vector<std::string>& other_names, std::optional<evm::AuthBackend> auth_backend,
    std::optional<std::string> recommended_xmx, const Hosts& hosts = {}, std::stop_token stop = {});

// The pack's client files, sorted by install path; plain files are served beside the
// pack at `base_url`.
[[nodiscard]] Result<std::vector<evm::Object>> build_objects(
    std::string_view base_url, const model::IndexToml& index,
    const std::vector<std::pair<std::string, model::Metafile>>& metafiles);

// Two includes, always: "mods" (kept to exactly the pack's mods) and "." (the rest).
[[nodiscard]] std::vector<evm::Include> split_includes(std::vector<evm::Object> objects);

// The generator of the loader that `versions` names; the first key present decides:
// "neoforge", "forge", "fabric-loader" (else "fabric"), "quilt-loader" (else
// "quilt", unsupported), none of them: vanilla.
[[nodiscard]] Result<loader_generator::generator::VersionGeneratorPtr> loader_generator(
    const std::string& name, const version::version_manifest::VersionInfo& version_info,
    const std::map<std::string, std::string>& versions, const Hosts& hosts = {});

// Refuses a "/"- or "\"-separated path of a pack that would not name one file
// inside the game directory.
[[nodiscard]] Status check_pack_path(std::string_view path);

}  // namespace shared::packwiz::build
