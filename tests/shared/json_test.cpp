/*
 * Pins down the JSON layer: parsing with exact error texts and positions, reading into structs,
 * and writing. Structs are filled in two ways, by a read_json overload beside the type that lists
 * its keys with json::Fields, or from a static `fields` table that serves reading and writing
 * alike. json::from_str goes from text to struct through whichever of the two the type has, and a
 * type with both must be read by its own read_json.
 */
#include <gtest/gtest.h>

#include "shared/base/json.hpp"

using namespace shared;
using json::Value;

namespace {

struct Inner {
    std::string name;
    std::optional<std::string> note;
};
Status read_json(const Value& v, Inner& out) {
    return json::Fields("Inner").required("name", out.name).optional("note", out.note).read(v);
}

// Covers the kinds of key a reader knows: required, optional (absent or null leaves it empty) and
// defaulted (absent keeps the member's value, null is an error).
struct Doc {
    std::string id;
    std::uint64_t count = 0;
    std::optional<bool> flag;
    std::vector<Inner> items{};
    std::map<std::string, std::string> tags;
};
Status read_json(const Value& v, Doc& out) {
    return json::Fields("Doc")
        .required("id", out.id)
        .required("count", out.count)
        .optional("flag", out.flag)
        .defaulted("items", out.items)
        .required("tags", out.tags)
        .read(v);
}

std::string read_error(std::string_view text) {
    auto r = json::from_str<Doc>(text);
    return r ? std::string("<ok>") : r.error().display();
}

}  // namespace

TEST(Json, ReadsRecordsSkippingUnknownKeys) {
    auto d = json::from_str<Doc>(
        R"({"x": [1, {"y": null}], "id": "a", "count": 3, "flag": null,
            "items": [{"name": "n", "other": 1}], "tags": {"k": "1", "k": "2"}})");
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_EQ(d->id, "a");
    EXPECT_EQ(d->count, 3u);
    EXPECT_FALSE(d->flag);
    ASSERT_EQ(d->items.size(), 1u);
    EXPECT_EQ(d->items[0].name, "n");
    EXPECT_FALSE(d->items[0].note);
    EXPECT_EQ(d->tags.at("k"), "2");  // within a map the later key wins
}

TEST(Json, StrictnessErrorsNameTheKey) {
    // Columns count from 1. A bad value is reported at its last byte: in the first case the second
    // "a" fills columns 19 to 21, hence 21. A missing field is reported at the closing brace, and
    // an input that ends early one past its end, column 11 for 10 bytes. Reading stops at the
    // first error, so in the second case the null is reported and not the repeated key.
    struct Case {
        const char* doc;
        const char* error;
    } cases[] = {
        {R"({"id": "a", "id": "a", "count": 1, "tags": {}})",
         "duplicate field `id` at line 1 column 21"},
        {R"({"id": null, "id": "a", "count": 1, "tags": {}})",
         "invalid type: null, expected a string at line 1 column 11"},
        {R"({"count": 1, "tags": {}})", "missing field `id` at line 1 column 24"},
        {R"({})", "missing field `id` at line 1 column 2"},
        {R"({"id": "a", "count": "1", "tags": {}})",
         "invalid type: a string, expected u64 at line 1 column 24"},
        {R"({"id": "a", "count": -1, "tags": {}})",
         "invalid value: integer `-1`, expected u64 at line 1 column 23"},
        {R"({"id": "a", "count": 17.0, "tags": {}})",
         "invalid type: floating point `17`, expected u64 at line 1 column 25"},
        {R"({"id": "a", "count": 1, "tags": {}, "items": null})",
         "invalid type: null, expected a sequence at line 1 column 49"},
        {R"({"id": "a", "count": 1, "tags": {}, "flag": "true"})",
         "invalid type: a string, expected a boolean at line 1 column 50"},
        {R"({"id": "a", "count": 1, "tags": {}, "items": [{"name": "n", "name": "m"}]})",
         "duplicate field `name` at line 1 column 71"},
        {R"([])", "invalid length 0, expected struct Doc with 5 elements at line 1 column 2"},
        {R"("doc")", "invalid type: a string, expected struct Doc at line 1 column 5"},
        {R"({"id": "a", "count": 1, "tags": {}} x)", "syntax error at line 1 column 37"},
        {R"({"id": "a")", "EOF while parsing a value at line 1 column 11"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.doc), c.error) << c.doc;
}

TEST(Json, SyntaxErrorsNeverQuoteTheInput) {
    auto r = json::parse("{\"token\": \"secret-value\" oops}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display().find("secret"), std::string::npos);
}

TEST(Json, RejectsInvalidUtf8) {
    EXPECT_FALSE(json::parse("\"\xff\""));
}

TEST(Json, ADocumentEndsWhereItsBytesEnd) {
    using namespace std::string_literals;
    // A NUL byte is no white space: the document goes on past it, and is refused.
    struct Case {
        // A std::string built with the s suffix keeps the bytes after a NUL; a const char* would
        // end at it and hide the tail.
        std::string text;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"{\"a\": 1}\0"s, "syntax error at line 1 column 9"},
        {"{\"a\": 1}\0\xff\xfe"s, "syntax error at line 1 column 9"},
        {"{\"a\": 1}  \0garbage"s, "syntax error at line 1 column 11"},
        {"\0{\"a\": 1}"s, "syntax error at line 1 column 1"},
        {"{\"a\":\0 1}"s, "syntax error at line 1 column 6"},
        {"\"ab\0cd\""s, "syntax error at line 1 column 4"},
        {"[1, 2\n\0]"s, "syntax error at line 2 column 1"},
        {"\"a\\u0000b\""s, ""},
    };
    for (const Case& c : cases) {
        auto r = json::parse(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().display();
            // Only the escaped form of NUL is accepted, and it decodes to a real one: three
            // characters, a, NUL, b.
            EXPECT_EQ(*r->string(), "a\0b"s);
        } else {
            ASSERT_FALSE(r) << testing::PrintToString(c.text);
            EXPECT_EQ(r.error().display(), c.error) << testing::PrintToString(c.text);
        }
    }
}

TEST(Json, WritersKeepDeclaredOrder) {
    // Keys must come out as inserted, z first, not sorted. In the string, the control byte, quote,
    // backslash and newline are escaped, while the two bytes of a non-ASCII letter pass through as
    // they are.
    json::Out o = json::Out::object();
    o["z"] = 1;
    o["a"] = json::Out::array();
    o["m"] = json::Out::object();
    o["s"] = "\x01\"\\\n\xd0\xaf";
    EXPECT_EQ(json::dump_compact(o),
              "{\"z\":1,\"a\":[],\"m\":{},\"s\":\"\\u0001\\\"\\\\\\n\xd0\xaf\"}");
    EXPECT_EQ(
        json::dump_pretty(o),
        "{\n  \"z\": 1,\n  \"a\": [],\n  \"m\": {},\n  \"s\": \"\\u0001\\\"\\\\\\n\xd0\xaf\"\n}");
}

TEST(Json, HostileNestingAndByteOrderMarksAreErrors) {
    // Deep enough to overflow a small thread stack if the tree were built and freed
    // without a limit.
    const std::string deep =
        "{\"versions\": [], \"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    auto r = json::parse(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "recursion limit exceeded (128 levels)");
    // 127 nested arrays stay within the limit of 128 and must still parse, so the check cannot be
    // too strict.
    EXPECT_TRUE(json::parse(std::string(127, '[') + std::string(127, ']')));

    // The byte order mark counts as content: it is refused at column 1, though the {} after it is
    // valid.
    auto bom = json::parse("\xEF\xBB\xBF{}");
    ASSERT_FALSE(bom);
    EXPECT_EQ(bom.error().display(), "syntax error at line 1 column 1");
}

namespace {

struct Part {
    std::string name;
    static constexpr auto fields = record::table("Part", record::required("name", &Part::name));
    bool operator==(const Part&) const = default;
};

struct Rec {
    std::string id;
    std::optional<std::string> note;
    std::optional<std::uint64_t> extra;
    // The non-empty default tells an absent key, which keeps this one Part, from a written [],
    // which must replace it with an empty list.
    std::vector<Part> parts{Part{"default"}};
    std::optional<Part> main;
    // The order here is both the order of written keys and the position of each value in the array
    // form. An unset note is written as null, while an unset extra is left out because of
    // Unset::omitted.
    static constexpr auto fields = record::table(
        "Rec", record::required("id", &Rec::id), record::optional("note", &Rec::note),
        record::optional("extra", &Rec::extra, record::Unset::omitted),
        record::defaulted("parts", &Rec::parts), record::optional("main", &Rec::main));
    bool operator==(const Rec&) const = default;
};

}  // namespace

TEST(JsonRecords, OneTableWritesInItsOrderAndReadsTheSameRecordBack) {
    const struct {
        Rec rec;
        const char* written;
    } cases[] = {
        {Rec{"a", std::nullopt, std::nullopt, {}, std::nullopt},
         R"({"id":"a","note":null,"parts":[],"main":null})"},
        {Rec{"b", "n", 7, {Part{"x"}, Part{"y"}}, Part{"m"}},
         R"({"id":"b","note":"n","extra":7,"parts":[{"name":"x"},{"name":"y"}],"main":{"name":"m"}})"},
    };
    for (const auto& c : cases) {
        const std::string text = json::dump_compact(json::to_json_value(c.rec));
        EXPECT_EQ(text, c.written);
        auto back = json::from_str<Rec>(text);
        ASSERT_TRUE(back) << back.error().display();
        EXPECT_EQ(*back, c.rec) << text;
    }

    // Fields that need not be there keep the record's own defaults; the array form
    // takes the values in table order.
    auto sparse = json::from_str<Rec>(R"({"id": "s"})");
    ASSERT_TRUE(sparse) << sparse.error().display();
    EXPECT_EQ(*sparse, (Rec{"s", std::nullopt, std::nullopt, {Part{"default"}}, std::nullopt}));
    // Positions replace keys, so the unset extra needs an explicit null in third place. The inner
    // ["p"] is a Part in array form as well.
    auto array = json::from_str<Rec>(R"(["t", "n", null, [["p"]], null])");
    ASSERT_TRUE(array) << array.error().display();
    EXPECT_EQ(*array, (Rec{"t", "n", std::nullopt, {Part{"p"}}, std::nullopt}));

    EXPECT_EQ(json::from_str<Rec>(R"({"note": "n"})").error().display(),
              "missing field `id` at line 1 column 13");
    EXPECT_EQ(json::from_str<Rec>(R"({"id": "a", "parts": null})").error().display(),
              "invalid type: null, expected a sequence at line 1 column 25");
}

namespace {

// A described record with a reader of its own, as records with a check keep one.
struct Checked {
    std::string id;
    static constexpr auto fields = record::table("Checked", record::required("id", &Checked::id));
};
// Fills the record from its table first and then checks it, since the id is known only after
// read_record succeeds. The error carries no position of its own.
Status read_json(const Value& v, Checked& out) {
    TRY(json::read_record(v, Checked::fields, out));
    if (out.id.empty()) return fail(json::json_error("empty id"));
    return {};
}

// Has only a table; its Checked members must still be read through the overload above, both inside
// a vector and inside an optional.
struct Holder {
    std::vector<Checked> items;
    std::optional<Checked> one;
    static constexpr auto fields = record::table(
        "Holder", record::required("items", &Holder::items), record::optional("one", &Holder::one));
};

}  // namespace

TEST(JsonRecords, AReaderBesideTheTableIsChosenOverTheGenericOneAtEveryDepth) {
    const auto error_of = [](auto parsed) {
        return parsed ? std::string("<ok>") : parsed.error().display();
    };
    // At the top level the text stands bare. Nested, it gains the position of the closing brace of
    // the refused object: the second item below spans columns 25 to 34.
    EXPECT_EQ(error_of(json::from_str<Checked>(R"({"id": ""})")), "empty id");
    EXPECT_EQ(error_of(json::from_str<Holder>(R"({"items": [{"id": "a"}, {"id": ""}]})")),
              "empty id at line 1 column 34");
    EXPECT_EQ(error_of(json::from_str<Holder>(R"({"items": [], "one": {"id": ""}})")),
              "empty id at line 1 column 31");

    auto ok = json::from_str<Holder>(R"({"items": [{"id": "a"}], "one": {"id": "b"}})");
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(json::dump_compact(json::to_json_value(*ok)),
              R"({"items":[{"id":"a"}],"one":{"id":"b"}})");
}

TEST(JsonWrite, AppendedTextIsTheCompactFormOfThatText) {
    // The explicit length 6 keeps the bytes after the NUL. For broken UTF-8 no fixed output is
    // expected, only the same as dump_compact gives.
    const std::string texts[] = {"",       "plain ASCII text",  "quote \" and \\ backslash",
                                 "\x7f",   "tab\tand\nnewline", std::string("nul\0in", 6),
                                 "Привет", "\xff broken UTF-8"};
    for (const std::string& text : texts) {
        std::string out = "prefix";
        json::append_compact_text(out, text);
        std::string expected = "prefix";
        expected += json::dump_compact(json::Out(text));
        EXPECT_EQ(out, expected) << text;
    }
}
