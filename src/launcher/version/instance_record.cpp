// The JSON form of a local instance record (meta.json and local_instances.json).
#include "launcher/version/instance_storage.hpp"

namespace launcher::version::instance_storage {

namespace json = shared::json;
using shared::fail;
using shared::Status;

namespace {

constexpr std::string_view EXPECTED_VARIANTS = "expected one of `Missing`, `Outdated`, `UpToDate`";

// The match is exact and case-sensitive, so "missing" gives nullopt. read_json turns that into the
// unknown-variant error for both the string and the map form.
std::optional<InstanceStatus> status_from(std::string_view s) {
    if (s == "Missing") return InstanceStatus::Missing;
    if (s == "Outdated") return InstanceStatus::Outdated;
    if (s == "UpToDate") return InstanceStatus::UpToDate;
    return std::nullopt;
}

Status unknown_variant(std::string_view s) {
    return fail(json::json_error(fmt::format("unknown variant `{}`, {}", s, EXPECTED_VARIANTS)));
}

}  // namespace

std::string_view to_string(InstanceStatus status) {
    switch (status) {
        case InstanceStatus::Missing:
            return "Missing";
        case InstanceStatus::Outdated:
            return "Outdated";
        case InstanceStatus::UpToDate:
            return "UpToDate";
    }
    // Only a value outside the three enumerators, such as one made by a cast, gets here; without
    // this return the function would run off its end.
    return "Missing";
}

// `out` is assigned only after the whole value has been accepted, so on an error it keeps what the
// caller had in it.
Status read_json(const json::Value& v, InstanceStatus& out) {
    if (const std::string* s = v.string()) {
        auto status = status_from(*s);
        if (!status) return unknown_variant(*s);
        out = *status;
        return {};
    }
    // The map form of a unit variant: exactly one key, whose value is null.
    const json::Object* o = v.object();
    if (!o) return fail(json::invalid_type(v, "enum InstanceStatus"));
    if (o->size() != 1)
        return fail(
            json::json_error("invalid value: map with more or less than one key, expected "
                             "map with a single key"));
    // The size check above makes front() valid. The key is judged before the value, so {"Bad": 1}
    // reports the unknown variant and {"Outdated": 1} the wrong type of the value.
    const auto& [key, value] = o->front();
    auto status = status_from(key);
    if (!status) return unknown_variant(key);
    if (!value.is_null()) return fail(json::invalid_type(value, "unit variant"));
    out = *status;
    return {};
}

// Writes the plain string form only: a status read as {"Outdated": null} is saved again as
// "Outdated".
json::Out to_json_value(InstanceStatus status) {
    return std::string(to_string(status));
}

shared::Result<LocalInstance> parse_local_instance(std::string_view text) {
    return json::from_str<LocalInstance>(text);
}

shared::Result<std::vector<LocalInstance>> parse_local_instances(std::string_view text) {
    return json::from_str<std::vector<LocalInstance>>(text);
}

std::string write_local_instance(const LocalInstance& record) {
    return json::dump_pretty(json::to_json_value(record));
}

}  // namespace launcher::version::instance_storage
