// The sign-in backend descriptor: its JSON form and its text id.
#include "shared/version/auth_backend.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "shared/base/siphash.hpp"
#include "shared/base/text.hpp"
#include "shared/logs.hpp"

namespace shared::version::extra_version_metadata {

namespace {

constexpr std::string_view LOG_TARGET = "shared::version::extra_version_metadata";

// Marks an Ely.by id whose two fields are escaped. Plain ids have exactly two "_"
// after "elyby", escaped ones three, so the two forms never meet.
constexpr std::string_view ESCAPED_MARK = "%";

std::string escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '%')
            out += "%25";
        else if (c == '_')
            out += "%5F";
        else
            out += c;
    }
    return out;
}

std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        std::string_view rest = s.substr(i);
        if (rest.starts_with("%25")) {
            out += '%';
            i += 2;
        } else if (rest.starts_with("%5F") || rest.starts_with("%5f")) {
            out += '_';
            i += 2;
        } else {
            out += s[i];  // not made by escape(); kept as it stands
        }
    }
    return out;
}

using text::split;

// The JSON form: the tag beside the fields of the alternative it names.
constexpr std::string_view TAG_KEY = "type";
// The tag of each alternative, in the variant's order.
constexpr std::array<std::string_view, 4> TAGS{"telegram", "ely.by", "microsoft", "offline"};
using Alternatives = decltype(AuthBackend::value);
static_assert(TAGS.size() == std::variant_size_v<Alternatives>);

// An alternative's own fields; the unit ones have none.
template <class A>
Status read_alternative(const json::Value& v, A& out) {
    if constexpr (record::Described<A>) return json::read_record(v, A::fields, out);
    return {};
}

template <class A>
void write_alternative(const A& x, json::Out& o) {
    if constexpr (record::Described<A>) json::write_fields(A::fields, x, o);
}

template <std::size_t I>
Status read_as(const json::Value& v, AuthBackend& out) {
    std::variant_alternative_t<I, Alternatives> x;
    TRY(read_alternative(v, x));
    out.value = std::move(x);
    return {};
}

template <std::size_t... I>
constexpr auto readers(std::index_sequence<I...>) {
    return std::array<Status (*)(const json::Value&, AuthBackend&), sizeof...(I)>{&read_as<I>...};
}
// READERS[i] reads the alternative tagged TAGS[i].
constexpr auto READERS = readers(std::make_index_sequence<TAGS.size()>{});

AuthBackend ely_by_from_id(std::string_view rest) {
    auto parts = split(rest, '_');
    if (parts.size() == 3 && parts[0] == ESCAPED_MARK)
        return {ElyByAuthBackend{unescape(parts[1]), unescape(parts[2])}};
    // The plain form; an id too short for it (never made by get_id) keeps Ely.by with
    // what it has, so its account is never offered to another backend.
    ElyByAuthBackend b;
    b.client_id = std::string(parts[0]);
    if (parts.size() > 1) b.client_secret = std::string(parts[1]);
    return {std::move(b)};
}

}  // namespace

std::string AuthBackend::get_id() const {
    struct V {
        std::string operator()(const TelegramAuthBackend& t) const {
            // from_id keeps everything after the first "_", so any URL comes back whole.
            return "telegram_" + t.auth_base_url;
        }
        std::string operator()(const ElyByAuthBackend& e) const {
            auto has_sep = [](const std::string& s) { return s.find('_') != std::string::npos; };
            if (!has_sep(e.client_id) && !has_sep(e.client_secret))
                return "elyby_" + e.client_id + "_" + e.client_secret;
            return fmt::format("elyby_{}_{}_{}", ESCAPED_MARK, escape(e.client_id),
                               escape(e.client_secret));
        }
        std::string operator()(const MicrosoftAuthBackend&) const { return "microsoft"; }
        std::string operator()(const OfflineAuthBackend&) const { return "offline"; }
    };
    return std::visit(V{}, value);
}

AuthBackend AuthBackend::from_id(std::string_view id) {
    const std::size_t sep = id.find('_');
    const std::string_view head = id.substr(0, sep);
    const std::string_view rest = sep == std::string_view::npos ? "" : id.substr(sep + 1);
    if (head == "elyby") return ely_by_from_id(rest);
    if (head == "offline") return {OfflineAuthBackend{}};
    if (head == "telegram") return {TelegramAuthBackend{std::string(rest)}};
    if (head == "microsoft") return {MicrosoftAuthBackend{}};
    logs::get(LOG_TARGET)->warn("Unknown auth backend id: {}", loggable_id(id));
    return {MicrosoftAuthBackend{}};
}

std::string loggable_id(std::string_view id) {
    if (!id.starts_with("elyby")) return std::string(id);
    const std::string hex = fmt::format("{:X}", siphash::hash_text(id));
    return fmt::format("elyby #{}", std::string_view(hex).substr(0, 4));
}

Status read_json(const json::Value& v, AuthBackend& out) {
    const json::Object* o = v.object();
    if (!o) return fail(json::invalid_type(v, "internally tagged enum AuthBackend"));
    const json::Value* tag = nullptr;
    for (const auto& [k, item] : *o) {
        if (k != TAG_KEY) continue;
        if (tag) return fail(json::json_error(fmt::format("duplicate field `{}`", TAG_KEY)));
        tag = &item;
    }
    if (!tag) return fail(json::json_error(fmt::format("missing field `{}`", TAG_KEY)));
    const std::string* name = tag->string();
    if (!name) return fail(json::invalid_type(*tag, "variant identifier"));
    const auto* found = std::find(TAGS.begin(), TAGS.end(), *name);
    if (found == TAGS.end()) {
        std::string expected;
        for (std::string_view t : TAGS)
            expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", t);
        return fail(json::json_error(
            fmt::format("unknown variant `{}`, expected one of {}", *name, expected)));
    }
    return READERS[static_cast<std::size_t>(found - TAGS.begin())](v, out);
}

json::Out to_json_value(const AuthBackend& x) {
    json::Out o = json::Out::object();
    o[std::string(TAG_KEY)] = std::string(TAGS[x.value.index()]);
    std::visit([&o](const auto& alternative) { write_alternative(alternative, o); }, x.value);
    return o;
}

}  // namespace shared::version::extra_version_metadata
