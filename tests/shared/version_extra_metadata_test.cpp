// Sign-in backend descriptors and the launcher's extra metadata.
#include <gtest/gtest.h>

#include "shared/logs.hpp"
#include "shared/paths/paths.hpp"
#include "shared/version/extra_version_metadata.hpp"
#include "shared/version/version_manifest.hpp"
#include "support/net_test_support.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace shared;
using namespace shared::version::extra_version_metadata;
using shared::version::version_manifest::VersionInfo;

namespace {

// These two kinds carry no data, so one constant each serves all tests; the other two are built
// from their fields by the helpers below.
const AuthBackend MICROSOFT{MicrosoftAuthBackend{}};
const AuthBackend OFFLINE{OfflineAuthBackend{}};
AuthBackend telegram(std::string url) {
    return {TelegramAuthBackend{std::move(url)}};
}
// Both parameters are strings, so swapping the id and the secret would still compile.
AuthBackend ely(std::string id, std::string secret) {
    return {ElyByAuthBackend{std::move(id), std::move(secret)}};
}

// Gives `<ok>` when the text parses, so a table can compare plain strings and an unexpected
// success shows up as a mismatch.
std::string backend_error(std::string_view text) {
    auto r = json::from_str<AuthBackend>(text);
    return r ? std::string("<ok>") : r.error().display();
}

// "LEVEL - message" of every record at info or above.
using net_test::logged_lines;

}  // namespace

TEST(AuthBackendJson, ReadsTheTagAnywhereAndWritesItFirst) {
    // Keys the chosen kind has no use for are skipped, here `name` and `n`.
    auto offline = json::from_str<AuthBackend>(R"({"type": "offline", "name": "x", "n": [1]})");
    ASSERT_TRUE(offline) << offline.error().display();
    EXPECT_EQ(*offline, OFFLINE);
    auto e = json::from_str<AuthBackend>(
        R"({"client_id": "i", "client_secret": "s", "type": "ely.by"})");
    ASSERT_TRUE(e) << e.error().display();
    EXPECT_EQ(*e, ely("i", "s"));

    struct Case {
        AuthBackend backend;
        const char* json;
    } cases[] = {
        {telegram("https://tg.example/"),
         R"({"type":"telegram","auth_base_url":"https://tg.example/"})"},
        {ely("i", "s"), R"({"type":"ely.by","client_id":"i","client_secret":"s"})"},
        {MICROSOFT, R"({"type":"microsoft"})"},
        {OFFLINE, R"({"type":"offline"})"},
    };
    // The exact text is compared as well as the value read back, because a round trip alone would
    // not notice a mistake that the writer and the reader share.
    for (const auto& c : cases) {
        EXPECT_EQ(json::dump_compact(to_json_value(c.backend)), c.json);
        auto back = json::from_str<AuthBackend>(c.json);
        ASSERT_TRUE(back) << c.json;
        EXPECT_EQ(*back, c.backend);
    }
    // The equality checks above prove something only if the comparison looks at the kind and at
    // the fields, so a difference in the URL, in the secret alone or in the kind must count.
    EXPECT_NE(telegram("a"), telegram("b"));
    EXPECT_NE(ely("a", "b"), ely("a", "c"));
    EXPECT_NE(MICROSOFT, OFFLINE);
}

TEST(AuthBackendJson, BadObjectsFail) {
    // Tags are matched with their case, so `Microsoft` is unknown. Columns count from 1 and point
    // at the last character read: `{"type": "telegram"}` is 20 characters long, so its missing
    // field is reported at column 20. A missing, repeated or unknown tag is reported without a
    // position.
    struct Case {
        const char* doc;
        const char* error;
    } cases[] = {
        {R"({"client_id": "i"})", "missing field `type`"},
        {R"({"type": "Microsoft"})",
         "unknown variant `Microsoft`, expected one of `telegram`, `ely.by`, `microsoft`, "
         "`offline`"},
        {R"({"type": "telegram"})", "missing field `auth_base_url` at line 1 column 20"},
        {R"({"type": "ely.by", "client_id": "i"})",
         "missing field `client_secret` at line 1 column 36"},
        {R"({"type": "offline", "type": "offline"})", "duplicate field `type`"},
        {R"({"type": 1})",
         "invalid type: integer `1`, expected variant identifier at line 1 column 10"},
        {R"({"type": "telegram", "auth_base_url": null})",
         "invalid type: null, expected a string at line 1 column 42"},
        {R"("microsoft")",
         "invalid type: a string, expected internally tagged enum AuthBackend at line 1 column 11"},
    };
    for (const auto& c : cases) EXPECT_EQ(backend_error(c.doc), c.error) << c.doc;
}

TEST(AuthBackendId, PlainFormsStayAsTheyWere) {
    // While neither ely.by value holds an underscore, both are written as they are, even with a
    // `%` in them. The telegram URL is kept as it is too, so `%20` is not encoded a second time.
    struct Case {
        AuthBackend backend;
        std::string id;
    } cases[] = {
        {MICROSOFT, "microsoft"},
        {OFFLINE, "offline"},
        {telegram("https://tg.example/auth"), "telegram_https://tg.example/auth"},
        {telegram("https://tg.example/a%20b"), "telegram_https://tg.example/a%20b"},
        {ely("vorn-hub", "s3cr%t"), "elyby_vorn-hub_s3cr%t"},
        {ely("%", "x"), "elyby_%_x"},
        {ely("", ""), "elyby__"},
    };
    // Captures the module's log, so the check at the end can show that reading these ids gives no
    // warning.
    net_test::LogCapture log{"shared::version::extra_version_metadata"};
    for (const auto& c : cases) {
        EXPECT_EQ(c.backend.get_id(), c.id);
        EXPECT_EQ(AuthBackend::from_id(c.id), c.backend) << c.id;
    }
    EXPECT_TRUE(logged_lines(log).empty());
}

TEST(AuthBackendId, ValuesWithSeparatorsRoundTrip) {
    // An underscore inside an ely.by value would read as the separator. Such ids get a lone `%` as
    // their first part, and in both values `%` becomes `%25` and `_` becomes `%5F`: `a_%5F` turns
    // into `a%5F%255F`, and reading undoes exactly one level. Telegram ids need no escapes,
    // because everything after the first underscore is the URL.
    struct Case {
        AuthBackend backend;
        std::string id;
    } cases[] = {
        {telegram("https://tg_login.example/a_b"), "telegram_https://tg_login.example/a_b"},
        {telegram("_"), "telegram__"},
        {ely("my_app", "secret"), "elyby_%_my%5Fapp_secret"},
        {ely("app", "sec_ret"), "elyby_%_app_sec%5Fret"},
        {ely("a_%5F", "%_"), "elyby_%_a%5F%255F_%25%5F"},
        {ely("_", ""), "elyby_%_%5F_"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.backend.get_id(), c.id);
        EXPECT_EQ(AuthBackend::from_id(c.id), c.backend) << c.id;
    }
    // No two of these backends share an id.
    std::vector<std::string> ids;
    for (const auto& c : cases) ids.push_back(c.id);
    // Written plainly, this one and the pair `my_app`, `secret` from the table would both be
    // `elyby_my_app_secret`.
    ids.push_back(ely("my", "app_secret").get_id());
    ids.push_back(ely("my_app", "").get_id());
    // A client id of `%` looks like the escape marker, but `elyby_%_x` has one part after it where
    // an escaped id has two, so the forms stay apart.
    ids.push_back(ely("%", "x").get_id());
    // adjacent_find only sees equal neighbours, so the ids have to be sorted first.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

TEST(AuthBackendId, OddIdsNeverFail) {
    net_test::LogCapture log{"shared::version::extra_version_metadata"};
    // Parts that are absent become empty strings and surplus ones are dropped, so `elyby_i_s_more`
    // keeps `i` and `s`. After the `%` marker, hex digits may be in lower case, `b%5f` giving
    // `b_`, and a broken escape such as `%zz` stays as text.
    struct Case {
        std::string id;
        AuthBackend backend;
    } cases[] = {
        {"offline_extra", OFFLINE},
        {"microsoft_x_y", MICROSOFT},
        {"telegram", telegram("")},
        {"elyby", ely("", "")},
        {"elyby_only", ely("only", "")},
        {"elyby_i_s_more", ely("i", "s")},
        {"elyby_%_a%zz_b%5f", ely("a%zz", "b_")},
    };
    for (const auto& c : cases) EXPECT_EQ(AuthBackend::from_id(c.id), c.backend) << c.id;
    // Must be empty here, or the total of three warnings at the end would not hold.
    EXPECT_TRUE(logged_lines(log).empty());

    // Anything unknown falls back to Microsoft with a warning. `Microsoft` itself takes this way,
    // because ids are matched with their case.
    for (const char* id : {"Microsoft", "", "google_x"}) {
        EXPECT_EQ(AuthBackend::from_id(id), MICROSOFT) << id;
        auto logged = logged_lines(log);
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ(logged.back(), std::string("WARN - Unknown auth backend id: ") + id);
    }
    // The capture keeps all records since it began, so this shows one warning per id and no more.
    EXPECT_EQ(logged_lines(log).size(), 3u);
}

// ---- Extra metadata ----------------------------------------------------------

TEST(ExtraVersionMetadataJson, DefaultsAndWrittenForm) {
    // Every field may be left out. The written form still lists all five, with null for absent
    // values and `[]` for the lists.
    auto empty = json::from_str<ExtraVersionMetadata>("{}");
    ASSERT_TRUE(empty) << empty.error().display();
    EXPECT_EQ(*empty, ExtraVersionMetadata{});
    EXPECT_EQ(to_json_string(*empty),
              R"({"auth_backend":null,"include":[],"resources_url_base":null,)"
              R"("extra_forge_libs":[],"recommended_xmx":null})");

    // Mixes full and sparse entries: the first include has only a path, the first object has no
    // `algo`, the backend's tag comes last, and `unknown` must be skipped.
    auto full = json::from_str<ExtraVersionMetadata>(R"({
        "auth_backend": {"auth_base_url": "https://tg/", "type": "telegram"},
        "include": [{"path": "mods"},
                    {"path": "options.txt", "overwrite": false, "recursive": true,
                     "objects": [{"path": "options.txt", "sha1": "abc", "url": "https://o"},
                                 {"path": "x", "sha1": "def", "algo": "sha512", "url": "https://x"}]}],
        "resources_url_base": "https://res",
        "extra_forge_libs": [{"name": "net.minecraftforge:forge:1.20.1-47.2.0:universal"}],
        "recommended_xmx": "6G",
        "unknown": {"a": 1}})");
    ASSERT_TRUE(full) << full.error().display();
    // Given only a path, `overwrite` and `delete_extra` default to true and `recursive` to false.
    EXPECT_EQ(full->include[0], (Include{"mods", true, true, false, {}}));
    EXPECT_EQ(full->include[1].objects[0].algo, files::HashAlgo::sha1);
    EXPECT_EQ(full->include[1].objects[1].algo, files::HashAlgo::sha512);
    const std::string text = to_json_string(*full);
    EXPECT_EQ(
        text,
        R"({"auth_backend":{"type":"telegram","auth_base_url":"https://tg/"},"include":[)"
        R"({"path":"mods","overwrite":true,"delete_extra":true,"recursive":false,"objects":[]},)"
        R"({"path":"options.txt","overwrite":false,"delete_extra":true,"recursive":true,)"
        R"("objects":[{"path":"options.txt","sha1":"abc","algo":"sha1","url":"https://o"},)"
        R"({"path":"x","sha1":"def","algo":"sha512","url":"https://x"}]}],)"
        R"("resources_url_base":"https://res","extra_forge_libs":[{"name":)"
        R"("net.minecraftforge:forge:1.20.1-47.2.0:universal","downloads":null,"rules":null,)"
        R"("url":null,"sha1":null,"natives":null}],"recommended_xmx":"6G"})");
    // Reads back the written text and not the input, so the nulls and defaults the writer fills in
    // must lead to the same value.
    EXPECT_EQ(*json::from_str<ExtraVersionMetadata>(text), *full);
}

TEST(ExtraVersionMetadataJson, BadDocumentsFail) {
    // null is accepted for the optional backend but not for a list or a flag, although those may
    // be left out. A backend without a tag now has a position, unlike when it is parsed alone: in
    // `{"auth_backend": {}}` that is column 19, the closing brace of the inner object. An empty
    // array gets a length error, which names the struct's 5 elements.
    struct Case {
        const char* doc;
        const char* error;
    } cases[] = {
        {R"({"auth_backend": null})", "<ok>"},
        {R"({"auth_backend": {}})", "missing field `type` at line 1 column 19"},
        {R"({"include": null})", "invalid type: null, expected a sequence at line 1 column 16"},
        {R"({"extra_forge_libs": null})",
         "invalid type: null, expected a sequence at line 1 column 25"},
        {R"({"include": [{"overwrite": true}]})", "missing field `path` at line 1 column 32"},
        {R"({"include": [{"path": "a", "overwrite": null}]})",
         "invalid type: null, expected a boolean at line 1 column 44"},
        {R"({"include": [{"path": "a", "recursive": "yes"}]})",
         "invalid type: a string, expected a boolean at line 1 column 45"},
        {R"({"include": [{"path": "a", "objects": null}]})",
         "invalid type: null, expected a sequence at line 1 column 42"},
        {R"({"include": [{"path": "a", "objects": [{"path": "p", "sha1": "s", "algo": "md5", "url": "u"}]}]})",
         "unknown variant `md5`, expected one of `sha1`, `sha256`, `sha512` at line 1 column 79"},
        {R"({"include": [{"path": "a", "objects": [{"path": "p", "url": "u"}]}]})",
         "missing field `sha1` at line 1 column 64"},
        {R"({"recommended_xmx": "4G", "recommended_xmx": "4G"})",
         "duplicate field `recommended_xmx` at line 1 column 49"},
        {R"({"extra_forge_libs": [{"name": 1}]})",
         "invalid type: integer `1`, expected a string at line 1 column 32"},
        {R"([])",
         "invalid length 0, expected struct ExtraVersionMetadata with 5 elements at line 1 column "
         "2"},
    };
    for (const auto& c : cases) {
        auto r = json::from_str<ExtraVersionMetadata>(c.doc);
        EXPECT_EQ(r ? std::string("<ok>") : r.error().display(), c.error) << c.doc;
    }
}

class ExtraVersionMetadataFiles : public ::testing::Test {
  protected:
    test_support::TempDir tmp;
    // Only names the directory and does not create it, so the tests can tell whether the code
    // under test did.
    fs::path extra_dir() const { return tmp.path() / "versions_extra"; }
};

TEST_F(ExtraVersionMetadataFiles, CheckEntryNeedsUrlAndDigest) {
    VersionInfo info{.id = "1.20.1-forge", .url = "u", .sha1 = "s"};
    // The star opens the Result; the optional inside says whether there is a file to check. Having
    // no extra metadata is thus a success with nothing in it and not an error.
    EXPECT_EQ(*ExtraVersionMetadata::get_check_entry(info, extra_dir()), std::nullopt);
    info.extra_metadata_url = "https://meta/extra.json";
    // A URL without a digest counts as no entry, since the download could not be verified.
    EXPECT_EQ(*ExtraVersionMetadata::get_check_entry(info, extra_dir()), std::nullopt);
    EXPECT_FALSE(fs::exists(extra_dir()));

    info.extra_metadata_sha1 = "e5";
    auto entry = ExtraVersionMetadata::get_check_entry(info, extra_dir());
    ASSERT_TRUE(entry) << entry.error().display();
    EXPECT_EQ(*entry,
              (files::CheckEntry{"https://meta/extra.json", extra_dir() / "1.20.1-forge.json", "e5",
                                 files::HashAlgo::sha1}));
    // The directory is created along with the first real entry; the two calls above left it
    // absent.
    EXPECT_TRUE(fs::is_directory(extra_dir()));

    // Once set, `name` takes the place of `id` in the file name.
    info.name = "My Pack";
    EXPECT_EQ((*ExtraVersionMetadata::get_check_entry(info, extra_dir()))->path,
              extra_dir() / "My Pack.json");
}

TEST_F(ExtraVersionMetadataFiles, HostileNamesAreRefused) {
    // The last name needs its explicit length of 3, because a string made from the literal alone
    // would end at the zero byte and be the valid name `a`.
    const std::string bad[] = {"", ".", "..", "../x", "/abs", "a/b", std::string("a\0b", 3)};
    for (const auto& name : bad) {
        // Everything else is filled in and `id` is valid, so only the name can cause the refusal.
        // It also shows that an empty name is refused and not replaced by `id`.
        VersionInfo info{.id = "i",
                         .url = "u",
                         .sha1 = "s",
                         .name = name,
                         .extra_metadata_url = "e",
                         .extra_metadata_sha1 = "h"};
        auto entry = ExtraVersionMetadata::get_check_entry(info, extra_dir());
        ASSERT_FALSE(entry) << name;
        // Checks the type of the error, so that a write failing for some other reason cannot pass
        // as a refusal.
        EXPECT_NE(entry.error().get_if<paths::InvalidPathComponent>(), nullptr) << name;
        auto saved = ExtraVersionMetadata::save(ExtraVersionMetadata{}, extra_dir(), name);
        ASSERT_FALSE(saved) << name;
        EXPECT_NE(saved.error().get_if<paths::InvalidPathComponent>(), nullptr) << name;
    }
    // The name has to be checked before the directory is created, so a refused call leaves nothing
    // behind. `../x` would have landed beside the directory, which is where the next two lines
    // look.
    EXPECT_FALSE(fs::exists(extra_dir()));
    EXPECT_FALSE(fs::exists(tmp.path() / "x"));
    EXPECT_FALSE(fs::exists(tmp.path() / "x.json"));
}

TEST_F(ExtraVersionMetadataFiles, SaveReplacesTheWholeFile) {
    ExtraVersionMetadata first;
    first.auth_backend = AuthBackend{ElyByAuthBackend{"i", "s"}};
    // Makes the first file far longer than the second. Writing over it without cutting off the
    // rest would leave old text at the end, and the comparison below would fail.
    first.recommended_xmx = std::string(10000, 'x');
    ASSERT_TRUE(ExtraVersionMetadata::save(first, extra_dir(), "Pack"));
    const fs::path file = extra_dir() / "Pack.json";
    EXPECT_EQ(test_support::read_file(file), to_json_string(first));

    ExtraVersionMetadata second;
    second.include = {Include{.path = "mods"}};
    ASSERT_TRUE(ExtraVersionMetadata::save(second, extra_dir(), "Pack"));
    const std::string text = test_support::read_file(file);
    EXPECT_EQ(text, to_json_string(second));
    EXPECT_EQ(*json::from_str<ExtraVersionMetadata>(text), second);
    // Nothing but the file itself is left in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(extra_dir()), fs::directory_iterator()), 1);

    // A directory where the file should be: the write fails and the directory stays.
    fs::create_directories(extra_dir() / "Blocked.json" / "inner");
    // `inner` gives the blocking directory some content, so a save that cleared the way for its
    // own file would lose it and the check below would notice.
    auto blocked = ExtraVersionMetadata::save(second, extra_dir(), "Blocked");
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().get_if<IoError>(), nullptr) << blocked.error().debug();
    EXPECT_TRUE(fs::is_directory(extra_dir() / "Blocked.json" / "inner"));
    // `Pack.json` and `Blocked.json` make two entries; a temporary file left over from the failed
    // save would be a third.
    EXPECT_EQ(std::distance(fs::directory_iterator(extra_dir()), fs::directory_iterator()), 2);
}
