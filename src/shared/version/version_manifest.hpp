// Version manifests: the game maker's list of game versions and the launcher's own
// lists of ready-made instances.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "shared/base/error.hpp"
#include "shared/base/json.hpp"
#include "shared/version/extra_version_metadata.hpp"

namespace shared::version::version_manifest {

// A version metadata file that can be downloaded and verified.
struct MetadataInfo {
    std::string id{};
    std::string url{};
    std::string sha1{};

    static constexpr auto fields = record::table(
        "MetadataInfo", record::required("id", &MetadataInfo::id),
        record::required("url", &MetadataInfo::url), record::required("sha1", &MetadataInfo::sha1));

    bool operator==(const MetadataInfo&) const = default;
};

// One manifest entry; an instance is made from it and keeps a copy in its meta.json.
struct VersionInfo {
    std::string id{};
    std::string url{};
    std::string sha1{};
    std::optional<std::string> name{};
    std::vector<MetadataInfo> inherits_from{};
    std::optional<std::string> extra_metadata_url{};
    std::optional<std::string> extra_metadata_sha1{};
    std::optional<std::string> packwiz_url{};
    std::optional<extra_version_metadata::AuthBackend> packwiz_auth_backend{};
    std::optional<std::string> packwiz_recommended_xmx{};

    // The instance name: `name` when set (even empty), else `id`.
    std::string get_name() const;
    // The first of `inherits_from`, or the entry's own file when it has no parent.
    MetadataInfo get_parent_metadata_info() const;
    // Every file the entry needs, parents first, the entry's own file last.
    std::vector<MetadataInfo> get_metadata_info() const;

    // The form stored in meta.json: the packwiz keys only when set, the others always.
    static constexpr auto fields = record::table(
        "VersionInfo", record::required("id", &VersionInfo::id),
        record::required("url", &VersionInfo::url), record::required("sha1", &VersionInfo::sha1),
        record::optional("name", &VersionInfo::name),
        record::defaulted("inherits_from", &VersionInfo::inherits_from),
        record::optional("extra_metadata_url", &VersionInfo::extra_metadata_url),
        record::optional("extra_metadata_sha1", &VersionInfo::extra_metadata_sha1),
        record::optional("packwiz_url", &VersionInfo::packwiz_url, record::Unset::omitted),
        record::optional("packwiz_auth_backend", &VersionInfo::packwiz_auth_backend,
                         record::Unset::omitted),
        record::optional("packwiz_recommended_xmx", &VersionInfo::packwiz_recommended_xmx,
                         record::Unset::omitted));

    bool operator==(const VersionInfo&) const = default;
};

struct VersionManifest {
    std::vector<VersionInfo> versions{};

    static constexpr auto fields =
        record::table("VersionManifest", record::required("versions", &VersionManifest::versions));

    // GETs and reads the manifest at `url` with a client of its own. Every failure is
    // an HTTP client error, so the connection-error test can judge it.
    [[nodiscard]] static Result<VersionManifest> fetch(const std::string& url,
                                                       std::stop_token stop = {});

    bool operator==(const VersionManifest&) const = default;
};

}  // namespace shared::version::version_manifest
