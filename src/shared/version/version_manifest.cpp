#include "shared/version/version_manifest.hpp"

#include "shared/http/http.hpp"

namespace shared::version::version_manifest {

using json::to_json_value;

std::string VersionInfo::get_name() const {
    return name ? *name : id;
}

MetadataInfo VersionInfo::get_parent_metadata_info() const {
    if (!inherits_from.empty()) return inherits_from.front();
    return MetadataInfo{.id = id, .url = url, .sha1 = sha1};
}

std::vector<MetadataInfo> VersionInfo::get_metadata_info() const {
    std::vector<MetadataInfo> out = inherits_from;
    out.push_back(MetadataInfo{.id = id, .url = url, .sha1 = sha1});
    return out;
}

Status read_json(const json::Value& v, MetadataInfo& out) {
    return json::Fields("MetadataInfo")
        .required("id", out.id)
        .required("url", out.url)
        .required("sha1", out.sha1)
        .read(v);
}

Status read_json(const json::Value& v, VersionInfo& out) {
    return json::Fields("VersionInfo")
        .required("id", out.id)
        .required("url", out.url)
        .required("sha1", out.sha1)
        .optional("name", out.name)
        .defaulted("inherits_from", out.inherits_from)
        .optional("extra_metadata_url", out.extra_metadata_url)
        .optional("extra_metadata_sha1", out.extra_metadata_sha1)
        .optional("packwiz_url", out.packwiz_url)
        .optional("packwiz_auth_backend", out.packwiz_auth_backend)
        .optional("packwiz_recommended_xmx", out.packwiz_recommended_xmx)
        .read(v);
}

Status read_json(const json::Value& v, VersionManifest& out) {
    return json::Fields("VersionManifest").required("versions", out.versions).read(v);
}

json::Out to_json_value(const MetadataInfo& x) {
    json::Out o = json::Out::object();
    o["id"] = x.id;
    o["url"] = x.url;
    o["sha1"] = x.sha1;
    return o;
}

Result<VersionManifest> VersionManifest::fetch(const std::string& url, std::stop_token stop) {
    const http::Client client = TRY(http::Client::build());
    const http::Response response = TRY(client.get(url, {}, stop));
    TRY(response.error_for_status());
    return response.json_as<VersionManifest>();
}

json::Out to_json_value(const VersionInfo& x) {
    json::Out o = json::Out::object();
    o["id"] = x.id;
    o["url"] = x.url;
    o["sha1"] = x.sha1;
    o["name"] = to_json_value(x.name);
    o["inherits_from"] = to_json_value(x.inherits_from);
    o["extra_metadata_url"] = to_json_value(x.extra_metadata_url);
    o["extra_metadata_sha1"] = to_json_value(x.extra_metadata_sha1);
    if (x.packwiz_url) o["packwiz_url"] = *x.packwiz_url;
    if (x.packwiz_auth_backend) o["packwiz_auth_backend"] = to_json_value(*x.packwiz_auth_backend);
    if (x.packwiz_recommended_xmx) o["packwiz_recommended_xmx"] = *x.packwiz_recommended_xmx;
    return o;
}

}  // namespace shared::version::version_manifest
