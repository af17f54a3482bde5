// Reading, writing and placing the launcher's extra metadata.
#include "shared/version/extra_version_metadata.hpp"

#include "shared/file_io.hpp"
#include "shared/paths.hpp"
#include "shared/version/version_manifest.hpp"

namespace shared::version::extra_version_metadata {

using json::to_json_value;

Status read_json(const json::Value& v, Object& out) {
    return json::Fields("Object")
        .required("path", out.path)
        .required("sha1", out.sha1)
        .defaulted("algo", out.algo)
        .required("url", out.url)
        .read(v);
}

Status read_json(const json::Value& v, Include& out) {
    return json::Fields("Include")
        .required("path", out.path)
        .defaulted("overwrite", out.overwrite)
        .defaulted("delete_extra", out.delete_extra)
        .defaulted("recursive", out.recursive)
        .defaulted("objects", out.objects)
        .read(v);
}

Status read_json(const json::Value& v, ExtraVersionMetadata& out) {
    return json::Fields("ExtraVersionMetadata")
        .optional("auth_backend", out.auth_backend)
        .defaulted("include", out.include)
        .optional("resources_url_base", out.resources_url_base)
        .defaulted("extra_forge_libs", out.extra_forge_libs)
        .optional("recommended_xmx", out.recommended_xmx)
        .read(v);
}

json::Out to_json_value(const Object& x) {
    json::Out o = json::Out::object();
    o["path"] = x.path;
    o["sha1"] = x.sha1;
    o["algo"] = files::to_json_value(x.algo);
    o["url"] = x.url;
    return o;
}

json::Out to_json_value(const Include& x) {
    json::Out o = json::Out::object();
    o["path"] = x.path;
    o["overwrite"] = x.overwrite;
    o["delete_extra"] = x.delete_extra;
    o["recursive"] = x.recursive;
    o["objects"] = to_json_value(x.objects);
    return o;
}

json::Out to_json_value(const ExtraVersionMetadata& x) {
    json::Out o = json::Out::object();
    o["auth_backend"] = to_json_value(x.auth_backend);
    o["include"] = to_json_value(x.include);
    o["resources_url_base"] = to_json_value(x.resources_url_base);
    o["extra_forge_libs"] = to_json_value(x.extra_forge_libs);
    o["recommended_xmx"] = to_json_value(x.recommended_xmx);
    return o;
}

std::string to_json_string(const ExtraVersionMetadata& x) {
    return json::dump_compact(to_json_value(x));
}

Result<std::optional<files::CheckEntry>> ExtraVersionMetadata::get_check_entry(
    const version_manifest::VersionInfo& info, const fs::path& versions_extra_dir) {
    if (!info.extra_metadata_url || !info.extra_metadata_sha1) return std::nullopt;
    const std::string rel = TRY(paths::get_rel_extra_metadata_path(info.get_name()));
    return files::CheckEntry{.url = *info.extra_metadata_url,
                             .path = TRY(paths::parent_created(versions_extra_dir / fs::path(rel))),
                             .hash = *info.extra_metadata_sha1,
                             .algo = files::HashAlgo::sha1};
}

Status ExtraVersionMetadata::save(const ExtraVersionMetadata& record,
                                  const fs::path& versions_extra_dir, std::string_view name) {
    const fs::path path = TRY(paths::get_extra_metadata_path(versions_extra_dir, name));
    return files::write_file_atomic(path, to_json_string(record));
}

}  // namespace shared::version::extra_version_metadata
