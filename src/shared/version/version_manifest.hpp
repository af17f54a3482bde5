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

    bool operator==(const VersionInfo&) const = default;
};

struct VersionManifest {
    std::vector<VersionInfo> versions{};

    // GETs and reads the manifest at `url` with a client of its own. Every failure is
    // an HTTP client error, so the connection-error test can judge it.
    [[nodiscard]] static Result<VersionManifest> fetch(const std::string& url,
                                                       std::stop_token stop = {});

    bool operator==(const VersionManifest&) const = default;
};

[[nodiscard]] Status read_json(const json::Value& v, MetadataInfo& out);
[[nodiscard]] Status read_json(const json::Value& v, VersionInfo& out);
[[nodiscard]] Status read_json(const json::Value& v, VersionManifest& out);

json::Out to_json_value(const MetadataInfo& x);
// The form stored in meta.json: the packwiz keys only when set, the others always.
json::Out to_json_value(const VersionInfo& x);

}  // namespace shared::version::version_manifest
