/*
 * Parses JSON text into a Value tree, reads typed values out of it and writes output trees as
 * text. parse() feeds nlohmann's SAX events to Builder, which keeps repeated keys so that
 * Fields::read can refuse them. Fields::read then matches an object's keys to the declared fields
 * and lets each field's own parse function fill its target. Failures along the way are JsonError
 * values, whose display and debug texts are the same.
 */
#include "shared/json.hpp"

#include <algorithm>

namespace shared::json {

std::string error_display(const JsonError& e) {
    return e.text;
}
std::string error_debug(const JsonError& e) {
    return e.text;
}

Error json_error(std::string text) {
    return Error(JsonError{std::move(text)});
}

// Searches from the front, so for {"a":1,"a":2} the key "a" gives 1. Null means either that the
// key is absent or that this value is not an object. The pointer refers into the object and lasts
// only while that object is unchanged.
const Value* Value::find(std::string_view key) const {
    const Object* o = object();
    if (!o) return nullptr;
    for (const auto& [k, v] : *o)
        if (k == key) return &v;
    return nullptr;
}

// The visitor needs an overload for each type a Value can hold; the results are worded to follow
// "invalid type: ".
std::string Value::describe() const {
    struct V {
        std::string operator()(std::nullptr_t) const { return "null"; }
        std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
        std::string operator()(std::int64_t n) const { return fmt::format("integer `{}`", n); }
        std::string operator()(std::uint64_t n) const { return fmt::format("integer `{}`", n); }
        std::string operator()(double d) const { return fmt::format("floating point `{}`", d); }
        // The content of strings is never quoted: documents may hold tokens.
        std::string operator()(const std::string&) const { return "a string"; }
        std::string operator()(const Array&) const { return "a sequence"; }
        std::string operator()(const Object&) const { return "a map"; }
    };
    return std::visit(V{}, v);
}

Error invalid_type(const Value& got, std::string_view expected) {
    return json_error(fmt::format("invalid type: {}, expected {}", got.describe(), expected));
}

namespace {

// Counts containers open at the same time: 128 nested arrays parse, and the opening of the 129th
// is refused.
constexpr std::size_t MAX_DEPTH = 128;

// Builds the tree from nlohmann's SAX events, keeping repeated keys.
class Builder {
  public:
    using number_integer_t = std::int64_t;
    using number_unsigned_t = std::uint64_t;
    using number_float_t = double;
    using string_t = std::string;
    using binary_t = nlohmann::json::binary_t;

    // Returning false from an event stops the parser. Non-negative integers arrive through
    // number_unsigned and negative ones through number_integer, which is why the integer readers
    // below accept both types.
    bool null() { return put(Value{nullptr}); }
    bool boolean(bool b) { return put(Value{b}); }
    bool number_integer(std::int64_t n) { return put(Value{n}); }
    bool number_unsigned(std::uint64_t n) { return put(Value{n}); }
    bool number_float(double d, const std::string&) { return put(Value{d}); }
    bool string(std::string& s) { return put(Value{std::move(s)}); }
    // JSON text has no binary values, but the SAX interface requires this event.
    bool binary(binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Value{Object{}}); }
    bool key(std::string& k) {
        // Adds the key with a placeholder that the next put() overwrites. The parser reports keys
        // only inside an object, so the top of the stack is an Object here.
        std::get<Object>(stack_.back().v).emplace_back(std::move(k), Value{});
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value{Array{}}); }
    bool end_array() { return close(); }
    // Keeps the position only, not the library's message; parse() words the error itself.
    bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) {
        error_pos_ = pos;
        error_id_ = ex.id;
        return false;
    }

    Value root;
    bool too_deep_ = false;
    std::size_t error_pos_ = 0;
    int error_id_ = 0;

  private:
    bool open(Value container) {
        // Trees are freed recursively: a hostile document must not nest deep enough
        // to overflow a thread's stack.
        if (stack_.size() >= MAX_DEPTH) {
            // The parser does not call parse_error when an event returns false, so this flag is
            // what tells parse() the reason.
            too_deep_ = true;
            return false;
        }
        stack_.push_back(std::move(container));
        return true;
    }
    // Places a finished value: as the root when no container is open, at the end of an open array,
    // or in the pair that key() just added to an open object.
    bool put(Value v) {
        if (stack_.empty()) {
            root = std::move(v);
            return true;
        }
        Value& top = stack_.back();
        if (auto* a = std::get_if<Array>(&top.v)) {
            a->push_back(std::move(v));
        } else {
            std::get<Object>(top.v).back().second = std::move(v);
        }
        return true;
    }
    // A container stays on the stack until it is complete and only then moves into its parent. For
    // {"a":[1]} the array is popped and becomes the value of "a", then the object is popped and
    // becomes the root.
    bool close() {
        Value done = std::move(stack_.back());
        stack_.pop_back();
        return put(std::move(done));
    }
    std::vector<Value> stack_;
};

}  // namespace

Result<Value> parse(std::string_view text) {
    // A byte order mark is not white space; nlohmann would skip it.
    if (text.starts_with("\xEF\xBB\xBF"))
        return fail(json_error("syntax error at line 1 column 1"));
    Builder b;
    bool ok = false;
    try {
        // The final `true` is strict mode: anything but white space after the first value is an
        // error, so "1 2" does not parse.
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b,
                                       nlohmann::json::input_format_t::json, true);
    } catch (const std::exception&) {
        ok = false;
    }
    if (ok) return std::move(b.root);
    if (b.too_deep_)
        return fail(json_error(fmt::format("recursion limit exceeded ({} levels)", MAX_DEPTH)));
    // nlohmann reports the position one past the offending character.
    std::size_t pos = std::min(b.error_pos_ > 0 ? b.error_pos_ - 1 : 0, text.size());
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < pos; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    std::string_view what = pos >= text.size() ? "EOF while parsing a value" : "syntax error";
    return fail(json_error(fmt::format("{} at line {} column {}", what, line, column)));
}

Status read_json(const Value& v, std::string& out) {
    const std::string* s = v.string();
    if (!s) return fail(invalid_type(v, "a string"));
    out = *s;
    return {};
}

Status read_json(const Value& v, bool& out) {
    const bool* b = std::get_if<bool>(&v.v);
    if (!b) return fail(invalid_type(v, "a boolean"));
    out = *b;
    return {};
}

// A floating point value is refused even when it is whole, such as 3.0. `out` changes only on
// success.
Status read_json(const Value& v, std::uint64_t& out) {
    if (const auto* u = std::get_if<std::uint64_t>(&v.v)) {
        out = *u;
        return {};
    }
    if (const auto* i = std::get_if<std::int64_t>(&v.v)) {
        if (*i < 0)
            return fail(json_error(fmt::format("invalid value: integer `{}`, expected u64", *i)));
        out = static_cast<std::uint64_t>(*i);
        return {};
    }
    return fail(invalid_type(v, "u64"));
}

Status read_json(const Value& v, std::int64_t& out) {
    if (const auto* i = std::get_if<std::int64_t>(&v.v)) {
        out = *i;
        return {};
    }
    if (const auto* u = std::get_if<std::uint64_t>(&v.v)) {
        // Checked before the cast: 9223372036854775807 still fits, and one more is an error
        // instead of wrapping to a negative number.
        if (*u > static_cast<std::uint64_t>(INT64_MAX))
            return fail(json_error(fmt::format("invalid value: integer `{}`, expected i64", *u)));
        out = static_cast<std::int64_t>(*u);
        return {};
    }
    return fail(invalid_type(v, "i64"));
}

// Accepts integers as well; those beyond 2^53 may be rounded to the nearest double.
Status read_json(const Value& v, double& out) {
    if (const auto* d = std::get_if<double>(&v.v))
        out = *d;
    else if (const auto* i = std::get_if<std::int64_t>(&v.v))
        out = static_cast<double>(*i);
    else if (const auto* u = std::get_if<std::uint64_t>(&v.v))
        out = static_cast<double>(*u);
    else
        return fail(invalid_type(v, "f64"));
    return {};
}

Status read_json(const Value& v, Value& out) {
    out = v;
    return {};
}

// Takes an object by key or an array by position. Fields are parsed in document order up to the
// first failure, so targets filled before it keep their new values.
Status Fields::read(const Value& v) {
    if (const Array* a = v.array()) return read_array(*a);
    const Object* o = v.object();
    if (!o) return fail(invalid_type(v, "struct " + record_));
    for (const auto& [k, item] : *o) {
        auto f = std::find_if(fields_.begin(), fields_.end(),
                              [&](const Field& x) { return x.key == k; });
        if (f == fields_.end()) continue;  // unknown keys are skipped
        // `seen` is not cleared here, so one Fields object serves for one read of an object. Only
        // declared keys are checked for repeats, as unknown ones have already been skipped.
        if (f->seen) return fail(json_error(fmt::format("duplicate field `{}`", k)));
        f->seen = true;
        TRY(f->parse(item));
    }
    // Missing fields are reported in declaration order, and a field of another kind may be absent
    // without an error.
    for (const Field& f : fields_)
        if (!f.seen && f.kind == Kind::required)
            return fail(json_error(fmt::format("missing field `{}`", f.key)));
    return {};
}

// The length must match exactly, so even a field that an object may omit needs its element here.
// With two fields in a record P, [1] gives "invalid length 1, expected struct P with 2 elements".
Status Fields::read_array(const Array& a) {
    const std::size_t n = fields_.size();
    auto expected = fmt::format("struct {} with {} element{}", record_, n, n == 1 ? "" : "s");
    if (a.size() < n)
        return fail(json_error(fmt::format("invalid length {}, expected {}", a.size(), expected)));
    if (a.size() > n)
        return fail(json_error(fmt::format("trailing elements, expected {}", expected)));
    for (std::size_t i = 0; i < n; ++i) TRY(fields_[i].parse(a[i]));
    return {};
}

// An indent of -1 puts everything on one line. Invalid UTF-8 in a string becomes U+FFFD, where
// nlohmann's default handler would throw.
std::string dump_compact(const Out& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_pretty(const Out& j) {
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace shared::json
