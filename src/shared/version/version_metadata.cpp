// Reading and writing the version metadata records.
#include "shared/version/version_metadata.hpp"

namespace shared::version::version_metadata {

using json::to_json_value;

namespace {

constexpr std::string_view NO_VARIABLE_ARGUMENT =
    "data did not match any variant of untagged enum VariableArgument";
constexpr std::string_view NO_ARGUMENT_VALUE =
    "data did not match any variant of untagged enum ArgumentValue";

}  // namespace

Status read_json(const json::Value& v, Os& out) {
    return json::Fields("Os").optional("name", out.name).optional("arch", out.arch).read(v);
}

Status read_json(const json::Value& v, Rule& out) {
    return json::Fields("Rule")
        .required("action", out.action)
        .optional("os", out.os)
        .optional("features", out.features)
        .read(v);
}

Status read_json(const json::Value& v, ArgumentValue& out) {
    if (const std::string* s = v.string()) {
        out.value = *s;
        return {};
    }
    if (const json::Array* a = v.array()) {
        std::vector<std::string> list;
        list.reserve(a->size());
        for (const json::Value& item : *a) {
            const std::string* s = item.string();
            if (!s) return fail(json::json_error(std::string(NO_ARGUMENT_VALUE)));
            list.push_back(*s);
        }
        out.value = std::move(list);
        return {};
    }
    return fail(json::json_error(std::string(NO_ARGUMENT_VALUE)));
}

Status read_json(const json::Value& v, ComplexArgument& out) {
    return json::Fields("ComplexArgument")
        .required("value", out.value)
        .required("rules", out.rules)
        .read(v);
}

Status read_json(const json::Value& v, VariableArgument& out) {
    if (const std::string* s = v.string()) {
        out.value = *s;
        return {};
    }
    // Whatever went wrong inside the conditional form, only the one message is kept.
    ComplexArgument complex;
    if (!read_json(v, complex)) return fail(json::json_error(std::string(NO_VARIABLE_ARGUMENT)));
    out.value = std::move(complex);
    return {};
}

Status read_json(const json::Value& v, Arguments& out) {
    return json::Fields("Arguments").required("game", out.game).required("jvm", out.jvm).read(v);
}

std::optional<std::uint64_t> read_size_hint(const json::Value& v) {
    const json::Object* o = v.object();
    if (!o) return std::nullopt;
    std::optional<std::uint64_t> size;
    int seen = 0;
    for (const auto& [key, item] : *o) {
        if (key != "size") continue;
        ++seen;
        if (const auto* u = std::get_if<std::uint64_t>(&item.v)) size = *u;
        if (const auto* i = std::get_if<std::int64_t>(&item.v); i && *i >= 0)
            size = static_cast<std::uint64_t>(*i);
    }
    if (seen != 1) return std::nullopt;
    return size;
}

Status read_json(const json::Value& v, Download& out) {
    TRY(json::Fields("Download").required("sha1", out.sha1).required("url", out.url).read(v));
    out.size = read_size_hint(v);
    return {};
}

Status read_json(const json::Value& v, LibraryDownloads& out) {
    return json::Fields("LibraryDownloads")
        .optional("artifact", out.artifact)
        .optional("classifiers", out.classifiers)
        .read(v);
}

Status read_json(const json::Value& v, Library& out) {
    return json::Fields("Library")
        .required("name", out.name)
        .optional("downloads", out.downloads)
        .optional("rules", out.rules)
        .optional("url", out.url)
        .optional("sha1", out.sha1)
        .optional("natives", out.natives)
        .read(v);
}

Status read_json(const json::Value& v, Downloads& out) {
    return json::Fields("Downloads").optional("client", out.client).read(v);
}

Status read_json(const json::Value& v, AssetIndex& out) {
    return json::Fields("AssetIndex")
        .required("id", out.id)
        .required("sha1", out.sha1)
        .required("url", out.url)
        .read(v);
}

Status read_json(const json::Value& v, JavaVersion& out) {
    return json::Fields("JavaVersion").required("majorVersion", out.major_version).read(v);
}

Status read_json(const json::Value& v, VersionMetadata& out) {
    return json::Fields("VersionMetadata")
        .optional("arguments", out.arguments)
        .optional("assetIndex", out.asset_index)
        .optional("downloads", out.downloads)
        .required("id", out.id)
        .optional("javaVersion", out.java_version)
        .required("libraries", out.libraries)
        .required("mainClass", out.main_class)
        .optional("inheritsFrom", out.inherits_from)
        .optional("minecraftArguments", out.minecraft_arguments)
        .read(v);
}

json::Out to_json_value(const Os& x) {
    json::Out o = json::Out::object();
    o["name"] = to_json_value(x.name);
    o["arch"] = to_json_value(x.arch);
    return o;
}

json::Out to_json_value(const Rule& x) {
    json::Out o = json::Out::object();
    o["action"] = x.action;
    o["os"] = to_json_value(x.os);
    o["features"] = to_json_value(x.features);
    return o;
}

json::Out to_json_value(const ArgumentValue& x) {
    if (const auto* s = std::get_if<std::string>(&x.value)) return *s;
    return to_json_value(std::get<std::vector<std::string>>(x.value));
}

json::Out to_json_value(const ComplexArgument& x) {
    json::Out o = json::Out::object();
    o["value"] = to_json_value(x.value);
    o["rules"] = to_json_value(x.rules);
    return o;
}

json::Out to_json_value(const VariableArgument& x) {
    if (const auto* s = std::get_if<std::string>(&x.value)) return *s;
    return to_json_value(std::get<ComplexArgument>(x.value));
}

json::Out to_json_value(const Arguments& x) {
    json::Out o = json::Out::object();
    o["game"] = to_json_value(x.game);
    o["jvm"] = to_json_value(x.jvm);
    return o;
}

json::Out to_json_value(const Download& x) {
    json::Out o = json::Out::object();
    o["sha1"] = x.sha1;
    o["url"] = x.url;
    return o;
}

json::Out to_json_value(const LibraryDownloads& x) {
    json::Out o = json::Out::object();
    o["artifact"] = to_json_value(x.artifact);
    o["classifiers"] = to_json_value(x.classifiers);
    return o;
}

json::Out to_json_value(const Library& x) {
    json::Out o = json::Out::object();
    o["name"] = x.name;
    o["downloads"] = to_json_value(x.downloads);
    o["rules"] = to_json_value(x.rules);
    o["url"] = to_json_value(x.url);
    o["sha1"] = to_json_value(x.sha1);
    o["natives"] = to_json_value(x.natives);
    return o;
}

json::Out to_json_value(const Downloads& x) {
    json::Out o = json::Out::object();
    o["client"] = to_json_value(x.client);
    return o;
}

json::Out to_json_value(const AssetIndex& x) {
    json::Out o = json::Out::object();
    o["id"] = x.id;
    o["sha1"] = x.sha1;
    o["url"] = x.url;
    return o;
}

json::Out to_json_value(const JavaVersion& x) {
    json::Out o = json::Out::object();
    o["majorVersion"] = x.major_version;
    return o;
}

json::Out to_json_value(const VersionMetadata& x) {
    json::Out o = json::Out::object();
    o["arguments"] = to_json_value(x.arguments);
    o["assetIndex"] = to_json_value(x.asset_index);
    o["downloads"] = to_json_value(x.downloads);
    o["id"] = x.id;
    o["javaVersion"] = to_json_value(x.java_version);
    o["libraries"] = to_json_value(x.libraries);
    o["mainClass"] = x.main_class;
    o["inheritsFrom"] = to_json_value(x.inherits_from);
    o["minecraftArguments"] = to_json_value(x.minecraft_arguments);
    return o;
}

std::string to_json_string(const VersionMetadata& x) {
    return json::dump_compact(to_json_value(x));
}

}  // namespace shared::version::version_metadata
