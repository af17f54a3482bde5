#include "shared/base/json.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace shared::json {

std::string error_display(const JsonError& e) {
    return e.text;
}
std::string error_debug(const JsonError& e) {
    return e.text;
}

Error json_error(std::string text) {
    return Error(JsonError{std::move(text), std::nullopt});
}

Error json_error_at(const Value& v, std::string text) {
    return Error(JsonError{std::move(text), v.end});
}

namespace {
// Line and column (both from 1) of the byte at `pos`.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t pos) {
    pos = std::min(pos, text.size());
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < pos; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return {line, column};
}
}  // namespace

Error locate(Error e, std::string_view text) {
    const JsonError* j = e.get_if<JsonError>();
    if (!j || !j->at) return e;
    // The place is the last byte that was read: the end of the value, less one.
    const auto [line, column] = line_column(text, *j->at > 0 ? *j->at - 1 : 0);
    Error out = json_error(fmt::format("{} at line {} column {}", j->text, line, column));
    for (const Error& c : e.causes()) out = std::move(out).with_cause(c);
    return out;
}

namespace detail {
Status located(Status s, const Value& v) {
    if (s) return s;
    const JsonError* j = s.error().get_if<JsonError>();
    if (!j || j->at) return s;
    return fail(json_error_at(v, j->text));
}
}  // namespace detail

const Value* Value::find(std::string_view key) const {
    const Object* o = object();
    if (!o) return nullptr;
    for (const auto& [k, v] : *o)
        if (k == key) return &v;
    return nullptr;
}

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
    return json_error_at(got,
                         fmt::format("invalid type: {}, expected {}", got.describe(), expected));
}

namespace {

constexpr std::size_t MAX_DEPTH = 128;

// The input as nlohmann reads it, counting the bytes read so far: the SAX events carry
// no positions, and the parser hands each one over right after the token's last byte.
class CountingIterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* p, std::size_t* read) : p_(p), read_(read) {}
    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        ++p_;
        ++*read_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

  private:
    const char* p_;
    std::size_t* read_;
};

// Builds the tree from nlohmann's SAX events, keeping repeated keys.
class Builder {
  public:
    Builder(std::string_view text, const std::size_t* read) : text_(text), read_(read) {}

    using number_integer_t = std::int64_t;
    using number_unsigned_t = std::uint64_t;
    using number_float_t = double;
    using string_t = std::string;
    using binary_t = nlohmann::json::binary_t;

    bool null() { return put(Value{nullptr, *read_}); }
    bool boolean(bool b) { return put(Value{b, *read_}); }
    bool number_integer(std::int64_t n) { return put(Value{n, number_end()}); }
    bool number_unsigned(std::uint64_t n) { return put(Value{n, number_end()}); }
    bool number_float(double d, const std::string&) { return put(Value{d, number_end()}); }
    bool string(std::string& s) { return put(Value{std::move(s), *read_}); }
    bool binary(binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Value{Object{}}); }
    bool key(std::string& k) {
        std::get<Object>(stack_.back().v).emplace_back(std::move(k), Value{});
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value{Array{}}); }
    bool end_array() { return close(); }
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
            too_deep_ = true;
            return false;
        }
        stack_.push_back(std::move(container));
        return true;
    }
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
    bool close() {
        Value done = std::move(stack_.back());
        stack_.pop_back();
        done.end = *read_;
        return put(std::move(done));
    }
    // The lexer reads one byte past a number to see where it ends.
    std::size_t number_end() const {
        std::size_t end = std::min(*read_, text_.size());
        if (end > 0 &&
            std::string_view("0123456789+-.eE").find(text_[end - 1]) == std::string_view::npos)
            --end;
        return end;
    }
    std::string_view text_;
    const std::size_t* read_;
    std::vector<Value> stack_;
};

}  // namespace

Result<Value> parse(std::string_view text) {
    // A byte order mark is not white space; nlohmann would skip it.
    if (text.starts_with("\xEF\xBB\xBF"))
        return fail(json_error("syntax error at line 1 column 1"));
    // nlohmann's lexer takes a NUL byte for the end of the input, which would let a
    // document end early and whatever follows go unread. No NUL is valid anywhere in
    // JSON (inside a string it must be escaped), so the parser is given only the bytes
    // before the first one, and a NUL it would have reached is a syntax error there.
    const std::size_t nul = std::min(text.find('\0'), text.size());
    std::size_t read = 0;
    Builder b(text, &read);
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(CountingIterator(text.data(), &read),
                                       CountingIterator(text.data() + nul, &read), &b,
                                       nlohmann::json::input_format_t::json, true);
    } catch (const std::exception&) {
        ok = false;
    }
    if (ok && nul == text.size()) return std::move(b.root);
    if (b.too_deep_)
        return fail(json_error(fmt::format("recursion limit exceeded ({} levels)", MAX_DEPTH)));
    // nlohmann reports the position one past the offending character; the end of the
    // bytes it was given is the NUL, when there is one.
    std::size_t pos = std::min(b.error_pos_ > 0 ? b.error_pos_ - 1 : 0, nul);
    if (ok || (pos >= nul && nul < text.size())) pos = nul;
    const auto [line, column] = line_column(text, pos);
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

Status read_json(const Value& v, std::uint64_t& out) {
    if (const auto* u = std::get_if<std::uint64_t>(&v.v)) {
        out = *u;
        return {};
    }
    if (const auto* i = std::get_if<std::int64_t>(&v.v)) {
        if (*i < 0)
            return fail(
                json_error_at(v, fmt::format("invalid value: integer `{}`, expected u64", *i)));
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
        if (*u > static_cast<std::uint64_t>(INT64_MAX))
            return fail(
                json_error_at(v, fmt::format("invalid value: integer `{}`, expected i64", *u)));
        out = static_cast<std::int64_t>(*u);
        return {};
    }
    return fail(invalid_type(v, "i64"));
}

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

Status Fields::read(const Value& v) {
    if (const Array* a = v.array()) return read_array(v, *a);
    const Object* o = v.object();
    if (!o) return fail(invalid_type(v, "struct " + record_));
    for (const auto& [k, item] : *o) {
        auto f = std::find_if(fields_.begin(), fields_.end(),
                              [&](const Field& x) { return x.key == k; });
        if (f == fields_.end()) continue;  // unknown keys are skipped
        if (f->seen) return fail(json_error_at(item, fmt::format("duplicate field `{}`", k)));
        f->seen = true;
        TRY(detail::located(f->parse(item), item));
    }
    // Missing fields are known when the object ends.
    for (const Field& f : fields_)
        if (!f.seen && f.kind == Kind::required)
            return fail(json_error_at(v, fmt::format("missing field `{}`", f.key)));
    return {};
}

Status Fields::read_array(const Value& v, const Array& a) {
    const std::size_t n = fields_.size();
    auto expected = fmt::format("struct {} with {} element{}", record_, n, n == 1 ? "" : "s");
    if (a.size() < n)
        return fail(
            json_error_at(v, fmt::format("invalid length {}, expected {}", a.size(), expected)));
    if (a.size() > n)
        return fail(json_error_at(v, fmt::format("trailing elements, expected {}", expected)));
    for (std::size_t i = 0; i < n; ++i) TRY(detail::located(fields_[i].parse(a[i]), a[i]));
    return {};
}

std::string dump_compact(const Out& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// How dump_compact writes each byte of a text: as it is, after a backslash, or only
// through the library's own escaping (control characters and all but ASCII).
enum class TextByte : std::uint8_t { plain, escaped, library };
constexpr std::array<TextByte, 256> TEXT_BYTES = [] {
    std::array<TextByte, 256> kinds{};
    for (std::size_t c = 0; c < kinds.size(); ++c)
        kinds[c] = c < 0x20 || c >= 0x7f ? TextByte::library : TextByte::plain;
    kinds['"'] = kinds['\\'] = TextByte::escaped;
    return kinds;
}();

}  // namespace

void append_compact_text(std::string& out, std::string_view text) {
    const std::size_t start = out.size();
    // Room for every byte escaped; cut to what was written.
    out.resize(start + 2 * text.size() + 2);
    char* to = out.data() + start;
    *to++ = '"';
    for (const char c : text) {
        const TextByte kind = TEXT_BYTES[static_cast<unsigned char>(c)];
        if (kind == TextByte::library) {
            out.resize(start);
            out += dump_compact(Out(std::string(text)));
            return;
        }
        if (kind == TextByte::escaped) *to++ = '\\';
        *to++ = c;
    }
    *to++ = '"';
    out.resize(static_cast<std::size_t>(to - out.data()));
}

void append_compact(std::string& out, const Out& v) {
    if (v.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : v.get_ref<const Out::object_t&>()) {
            if (!first) out += ',';
            first = false;
            append_compact_text(out, key);
            out += ':';
            append_compact(out, item);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const Out& item : v.get_ref<const Out::array_t&>()) {
            if (!first) out += ',';
            first = false;
            append_compact(out, item);
        }
        out += ']';
    } else if (v.is_string()) {
        append_compact_text(out, v.get_ref<const std::string&>());
    } else {
        out += dump_compact(v);
    }
}

std::string dump_pretty(const Out& j) {
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace shared::json
