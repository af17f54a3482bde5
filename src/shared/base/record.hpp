// The one description of a record's keys, for every format that reads or writes it.
//
// A record type carries its description as a static member,
//
//     struct AssetIndex {
//         std::string id{};
//         std::string sha1{};
//         static constexpr auto fields = shared::record::table(
//             "AssetIndex", shared::record::required("id", &AssetIndex::id),
//             shared::record::required("sha1", &AssetIndex::sha1));
//     };
//
// and each format reads (and writes) every such record with one pair of generic functions:
// `read_json`/`to_json_value` in shared/base/json.hpp, the TOML reader of packwiz documents.
// A record whose reading needs more than its keys (a check, a default, a key read in some
// other way) keeps a hand-written reader beside it, which is chosen over the generic one.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace shared::record {

// How a field is read: must be present (in JSON, null is then a type error); may be
// absent or null, both leaving it unset (an optional member); may be absent, keeping
// the value the record starts with.
enum class Need { required, optional, defaulted };
// How an unset optional field is written: as null, or not at all.
enum class Unset { null, omitted };

template <class R, class M>
struct Field {
    std::string_view key;
    M R::*member;
    Need need;
    Unset unset = Unset::null;
};

template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*member) {
    return {key, member, Need::required};
}
template <class R, class M>
constexpr Field<R, std::optional<M>> optional(std::string_view key, std::optional<M> R::*member,
                                              Unset unset = Unset::null) {
    return {key, member, Need::optional, unset};
}
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member) {
    return {key, member, Need::defaulted};
}

// The fields of record R in the order they are written; `record` names R in errors.
template <class R, class... M>
struct Table {
    std::string_view record;
    std::tuple<Field<R, M>...> list;

    // In the array form a record holds every position up to its last required field.
    constexpr std::size_t positions_required() const {
        std::size_t n = 0, i = 0;
        std::apply([&](const auto&... f) { ((++i, n = f.need == Need::required ? i : n), ...); },
                   list);
        return n;
    }
};

template <class R, class... M>
constexpr Table<R, M...> table(std::string_view record, Field<R, M>... fields) {
    return {record, {fields...}};
}

namespace detail {
template <class R, class T>
inline constexpr bool is_table_of = false;
template <class R, class... M>
inline constexpr bool is_table_of<R, Table<R, M...>> = true;
}  // namespace detail

// A record that carries its description as `R::fields`.
template <class R>
concept Described = requires {
    requires detail::is_table_of<R, std::remove_cvref_t<decltype(R::fields)>>;
};

}  // namespace shared::record
