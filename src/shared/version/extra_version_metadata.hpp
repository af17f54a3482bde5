// The launcher's own per-instance metadata.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.hpp"
#include "shared/base/json.hpp"
#include "shared/files/file_entries.hpp"
#include "shared/version/auth_backend.hpp"
#include "shared/version/version_metadata.hpp"

namespace shared::version::version_manifest {
struct VersionInfo;
}

namespace shared::version::extra_version_metadata {

namespace fs = std::filesystem;

// One file of an include group.
struct Object {
    std::string path{};
    std::string sha1{};  // the digest in `algo`, whatever that is
    files::HashAlgo algo = files::HashAlgo::sha1;
    std::string url{};

    static constexpr auto fields = record::table(
        "Object", record::required("path", &Object::path), record::required("sha1", &Object::sha1),
        record::defaulted("algo", &Object::algo), record::required("url", &Object::url));

    bool operator==(const Object&) const = default;
};

// A group of extra files of the instance's game directory.
struct Include {
    std::string path{};
    bool overwrite = true;
    bool delete_extra = true;
    bool recursive = false;
    std::vector<Object> objects{};

    static constexpr auto fields =
        record::table("Include", record::required("path", &Include::path),
                      record::defaulted("overwrite", &Include::overwrite),
                      record::defaulted("delete_extra", &Include::delete_extra),
                      record::defaulted("recursive", &Include::recursive),
                      record::defaulted("objects", &Include::objects));

    bool operator==(const Include&) const = default;
};

struct ExtraVersionMetadata {
    std::optional<AuthBackend> auth_backend{};
    std::vector<Include> include{};
    std::optional<std::string> resources_url_base{};
    std::vector<version_metadata::Library> extra_forge_libs{};
    std::optional<std::string> recommended_xmx{};

    static constexpr auto fields = record::table(
        "ExtraVersionMetadata",
        record::optional("auth_backend", &ExtraVersionMetadata::auth_backend),
        record::defaulted("include", &ExtraVersionMetadata::include),
        record::optional("resources_url_base", &ExtraVersionMetadata::resources_url_base),
        record::defaulted("extra_forge_libs", &ExtraVersionMetadata::extra_forge_libs),
        record::optional("recommended_xmx", &ExtraVersionMetadata::recommended_xmx));

    // None unless the entry names both the URL and the SHA-1 of its extra metadata;
    // otherwise the entry for versions_extra/<name>.json, whose parent is created. A
    // refused instance name fails.
    [[nodiscard]] static Result<std::optional<files::CheckEntry>> get_check_entry(
        const version_manifest::VersionInfo& info, const fs::path& versions_extra_dir);

    // Writes the compact form to versions_extra/<name>.json through a temporary file
    // and a rename, so the file is either the old or the new one whole.
    [[nodiscard]] static Status save(const ExtraVersionMetadata& record,
                                     const fs::path& versions_extra_dir, std::string_view name);

    bool operator==(const ExtraVersionMetadata&) const = default;
};

// The compact written form.
std::string to_json_string(const ExtraVersionMetadata& x);

}  // namespace shared::version::extra_version_metadata
