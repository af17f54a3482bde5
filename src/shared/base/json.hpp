// Strict JSON reading onto typed records, and writing in declared key order.
//
// Parsing keeps every member of an object in document order, duplicates
// included, so that each record decides what a repeated key means: a key the
// record defines may appear once ("duplicate field `id`"), keys it does not
// define are skipped, and maps keep the later of two equal keys.
//
// A record declares its keys once, as `static constexpr auto fields` (shared/base/record.hpp),
// and is read and written from that one table by the generic `read_json` and
// `to_json_value` below, so a key can never be read under one name and written under
// another. Any other type T becomes readable by an ADL function
// `shared::Status read_json(const shared::json::Value&, T&)` and writable by
// `nlohmann::ordered_json to_json_value(const T&)`; such a function beside a described
// record is chosen over the generic one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/base/error.hpp"
#include "shared/base/record.hpp"

namespace shared::json {

struct Value;
using Array = std::vector<Value>;
using Object = std::vector<std::pair<std::string, Value>>;

struct Value {
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array,
                 Object>
        v = nullptr;
    // Byte offset just past the value in the document it was parsed from; an error in
    // reading it reports this place (0 for a value built in memory).
    std::size_t end = 0;

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(v); }
    const Object* object() const { return std::get_if<Object>(&v); }
    const Array* array() const { return std::get_if<Array>(&v); }
    const std::string* string() const { return std::get_if<std::string>(&v); }
    // The first member named `key` of an object.
    const Value* find(std::string_view key) const;
    // How the value is named in a type error: "null", "a string", "a map", ...
    std::string describe() const;
};

// The JSON reader's errors: syntax, type, value, length, missing and duplicate field.
// A reading error knows the offset of the value where reading stopped until the
// document's text is at hand; from_str then appends " at line L column C", as the
// syntax errors have it.
struct JsonError {
    std::string text;
    std::optional<std::size_t> at;
};
std::string error_display(const JsonError& e);
std::string error_debug(const JsonError& e);

Error json_error(std::string text);
// A reading error at the end of `v`.
Error json_error_at(const Value& v, std::string text);
Error invalid_type(const Value& got, std::string_view expected);

// One document; only white space may follow it. The error never quotes the input.
[[nodiscard]] Result<Value> parse(std::string_view text);

// `e` with the line and column of its offset in `text` appended, when it is a
// reading error that has one; anything else comes back unchanged.
[[nodiscard]] Error locate(Error e, std::string_view text);

namespace detail {
// `s`, its reading error placed at the end of `v` when it has no place yet.
[[nodiscard]] Status located(Status s, const Value& v);
}  // namespace detail

// ---- Reading --------------------------------------------------------------

[[nodiscard]] Status read_json(const Value& v, std::string& out);
[[nodiscard]] Status read_json(const Value& v, bool& out);
[[nodiscard]] Status read_json(const Value& v, std::uint64_t& out);
[[nodiscard]] Status read_json(const Value& v, std::int64_t& out);
[[nodiscard]] Status read_json(const Value& v, double& out);
[[nodiscard]] Status read_json(const Value& v, Value& out);

template <record::Described R>
[[nodiscard]] Status read_json(const Value& v, R& out);
template <class T>
[[nodiscard]] Status read_json(const Value& v, std::optional<T>& out);
template <class T>
[[nodiscard]] Status read_json(const Value& v, std::vector<T>& out);
template <class T>
[[nodiscard]] Status read_json(const Value& v, std::map<std::string, T>& out);
template <class T>
[[nodiscard]] Status read_json(const Value& v, std::unordered_map<std::string, T>& out);

template <class T>
[[nodiscard]] Result<T> read(const Value& v) {
    T out{};
    TRY(read_json(v, out));
    return out;
}

template <class T>
[[nodiscard]] Result<T> from_str(std::string_view text) {
    Value v = TRY(parse(text));
    auto r = read<T>(v);
    if (!r) return fail(locate(std::move(r).error(), text));
    return r;
}

template <class T>
[[nodiscard]] Status read_json(const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    T inner{};
    TRY(read_json(v, inner));
    out = std::move(inner);
    return {};
}

template <class T>
[[nodiscard]] Status read_json(const Value& v, std::vector<T>& out) {
    const Array* a = v.array();
    if (!a) return fail(invalid_type(v, "a sequence"));
    out.clear();
    out.reserve(a->size());
    for (const Value& item : *a) {
        T x{};
        TRY(detail::located(read_json(item, x), item));
        out.push_back(std::move(x));
    }
    return {};
}

namespace detail {
template <class M>
[[nodiscard]] Status read_map(const Value& v, M& out) {
    const Object* o = v.object();
    if (!o) return fail(invalid_type(v, "a map"));
    out.clear();
    for (const auto& [k, item] : *o) {
        typename M::mapped_type x{};
        TRY(located(read_json(item, x), item));
        out.insert_or_assign(k, std::move(x));  // the later of two equal keys wins
    }
    return {};
}
}  // namespace detail

template <class T>
[[nodiscard]] Status read_json(const Value& v, std::map<std::string, T>& out) {
    return detail::read_map(v, out);
}
template <class T>
[[nodiscard]] Status read_json(const Value& v, std::unordered_map<std::string, T>& out) {
    return detail::read_map(v, out);
}

// The fields of one record, declared in order, then read from an object (or from an
// array holding every field's value in declaration order).
class Fields {
  public:
    explicit Fields(std::string record) : record_(std::move(record)) {}

    // Must be present and of its type; null is a type error.
    template <class T>
    Fields& required(std::string_view key, T& out) {
        return add(key, Kind::required, [&out](const Value& v) { return read_json(v, out); });
    }
    // May be absent or null: both leave the field unset.
    template <class T>
    Fields& optional(std::string_view key, std::optional<T>& out) {
        return add(key, Kind::optional, [&out](const Value& v) { return read_json(v, out); });
    }
    // May be absent (the field keeps the value it has); null is a type error.
    template <class T>
    Fields& defaulted(std::string_view key, T& out) {
        return add(key, Kind::defaulted, [&out](const Value& v) { return read_json(v, out); });
    }

    // A field of a record's table: required, or else allowed to be absent.
    template <class T>
    Fields& field(std::string_view key, bool is_required, T& out) {
        return add(key, is_required ? Kind::required : Kind::defaulted,
                   [&out](const Value& v) { return read_json(v, out); });
    }

    [[nodiscard]] Status read(const Value& v);

  private:
    enum class Kind { required, optional, defaulted };
    struct Field {
        std::string_view key;
        Kind kind;
        std::function<Status(const Value&)> parse;
        bool seen = false;
    };
    Fields& add(std::string_view key, Kind kind, std::function<Status(const Value&)> parse) {
        fields_.push_back(Field{key, kind, std::move(parse)});
        return *this;
    }
    [[nodiscard]] Status read_array(const Value& v, const Array& a);

    std::string record_;
    std::vector<Field> fields_;
};

// ---- Writing --------------------------------------------------------------

using Out = nlohmann::ordered_json;

inline Out to_json_value(const std::string& s) {
    return s;
}
inline Out to_json_value(bool b) {
    return b;
}
inline Out to_json_value(std::uint64_t n) {
    return n;
}
inline Out to_json_value(std::int64_t n) {
    return n;
}

template <record::Described R>
Out to_json_value(const R& x);
template <class T>
Out to_json_value(const std::optional<T>& o);
template <class T>
Out to_json_value(const std::vector<T>& xs);
template <class T>
Out to_json_value(const std::map<std::string, T>& m);
template <class T>
Out to_json_value(const std::unordered_map<std::string, T>& m);

template <class T>
Out to_json_value(const std::optional<T>& o) {
    if (!o) return nullptr;
    return to_json_value(*o);
}
template <class T>
Out to_json_value(const std::vector<T>& xs) {
    Out a = Out::array();
    for (const auto& x : xs) a.push_back(to_json_value(x));
    return a;
}
template <class T>
Out to_json_value(const std::map<std::string, T>& m) {
    Out o = Out::object();
    for (const auto& [k, x] : m) o[k] = to_json_value(x);
    return o;
}
template <class T>
Out to_json_value(const std::unordered_map<std::string, T>& m) {
    Out o = Out::object();
    for (const auto& [k, x] : m) o[k] = to_json_value(x);
    return o;
}

// No white space at all.
std::string dump_compact(const Out& j);
// Appends the text `text` as dump_compact writes it, quoted: the same bytes, but a text of
// printable ASCII without the library's writer, for files of thousands of records.
void append_compact_text(std::string& out, std::string_view text);
// Appends `v` as dump_compact writes it: objects, arrays and texts by the writer above,
// other values by the library, whose own writer costs several times the rest of a save.
void append_compact(std::string& out, const Out& v);
// Two spaces a level, ": " after keys, {} and [] for empty containers, no final newline.
std::string dump_pretty(const Out& j);

// ---- Records --------------------------------------------------------------

// Reads `v` (an object, or an array of every field's value in table order) into the
// fields of `out`; fields that are absent keep their value.
template <class R, class... M>
[[nodiscard]] Status read_record(const Value& v, const record::Table<R, M...>& t, R& out) {
    Fields f{std::string(t.record)};
    std::apply(
        [&](const auto&... field) {
            (f.field(field.key, field.need == record::Need::required, out.*field.member), ...);
        },
        t.list);
    return f.read(v);
}

namespace detail {
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class R, class M>
void write_field(const record::Field<R, M>& f, const R& x, Out& o) {
    const M& value = x.*f.member;
    if constexpr (is_optional<M>)
        if (f.unset == record::Unset::omitted && !value) return;
    o[std::string(f.key)] = to_json_value(value);
}
}  // namespace detail

// Adds the fields of `x` to the object `o` in table order.
template <class R, class... M>
void write_fields(const record::Table<R, M...>& t, const R& x, Out& o) {
    std::apply([&](const auto&... field) { (detail::write_field(field, x, o), ...); }, t.list);
}

template <class R, class... M>
[[nodiscard]] Out write_record(const record::Table<R, M...>& t, const R& x) {
    Out o = Out::object();
    write_fields(t, x, o);
    return o;
}

template <record::Described R>
[[nodiscard]] Status read_json(const Value& v, R& out) {
    return read_record(v, R::fields, out);
}

template <record::Described R>
Out to_json_value(const R& x) {
    return write_record(R::fields, x);
}

}  // namespace shared::json
