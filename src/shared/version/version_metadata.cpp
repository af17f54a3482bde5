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

// A string and a list of one string stay different alternatives, so writing the value back keeps
// the shape it was read in.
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
            // One item that is not a string refuses the whole value; `out` is still untouched, as
            // the items are gathered in a local list.
            if (!s) return fail(json::json_error(std::string(NO_ARGUMENT_VALUE)));
            list.push_back(*s);
        }
        out.value = std::move(list);
        return {};
    }
    return fail(json::json_error(std::string(NO_ARGUMENT_VALUE)));
}

Status read_json(const json::Value& v, VariableArgument& out) {
    if (const std::string* s = v.string()) {
        out.value = *s;
        return {};
    }
    // Whatever went wrong inside the conditional form, only the one message is kept.
    ComplexArgument complex;
    // Both "value" and "rules" are required here, so an object such as {"value": "-x"} is refused,
    // not taken as an unconditional argument.
    if (!read_json(v, complex)) return fail(json::json_error(std::string(NO_VARIABLE_ARGUMENT)));
    out.value = std::move(complex);
    return {};
}

std::optional<std::uint64_t> read_size_hint(const json::Value& v) {
    const json::Object* o = v.object();
    if (!o) return std::nullopt;
    std::optional<std::uint64_t> size;
    int seen = 0;
    for (const auto& [key, item] : *o) {
        // Members are counted, not just looked up, because a repeated "size" makes the hint
        // ambiguous: two of them give none even when they agree.
        if (key != "size") continue;
        ++seen;
        // A whole number may be held as unsigned or signed, so both are tried. 5 is accepted from
        // either, while -5, a fraction or a string leaves `size` empty.
        if (const auto* u = std::get_if<std::uint64_t>(&item.v)) size = *u;
        if (const auto* i = std::get_if<std::int64_t>(&item.v); i && *i >= 0)
            size = static_cast<std::uint64_t>(*i);
    }
    if (seen != 1) return std::nullopt;
    return size;
}

Status read_json(const json::Value& v, Download& out) {
    TRY(json::read_record(v, Download::fields, out));
    // Read apart from the record so that an odd size cannot fail the download. It is assigned even
    // when none, which clears an earlier value in a reused `out`.
    out.size = read_size_hint(v);
    return {};
}

json::Out to_json_value(const ArgumentValue& x) {
    // The string alternative is tested first; what remains can only be the list, so the std::get
    // below finds it.
    if (const auto* s = std::get_if<std::string>(&x.value)) return *s;
    return to_json_value(std::get<std::vector<std::string>>(x.value));
}

json::Out to_json_value(const VariableArgument& x) {
    if (const auto* s = std::get_if<std::string>(&x.value)) return *s;
    return to_json_value(std::get<ComplexArgument>(x.value));
}

std::string to_json_string(const VersionMetadata& x) {
    return json::dump_compact(json::to_json_value(x));
}

}  // namespace shared::version::version_metadata
