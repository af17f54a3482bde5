#include "launcher/auth/auth_storage.hpp"

#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shared/base/json.hpp"
#include "support/file_use.hpp"
#include "support/memory_credential_store.hpp"
#include "support/net_test_support.hpp"
#include "support/session_keyring.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace evm = shared::version::extra_version_metadata;
using launcher::auth::AuthData;
using launcher::auth::AuthStorage;
using launcher::auth::UserInfo;
using launcher::auth::auth_storage::credential_account;
using launcher::auth::auth_storage::credential_service;
using test_support::MemoryCredentialStore;
using test_support::read_file;
using test_support::write_file;

const evm::AuthBackend STORED_MICROSOFT{evm::MicrosoftAuthBackend{}};
const evm::AuthBackend STORED_OFFLINE{evm::OfflineAuthBackend{}};
const evm::AuthBackend STORED_TELEGRAM{evm::TelegramAuthBackend{"https://tg.example/"}};

AuthData account(std::string name, std::string token, std::optional<std::string> refresh = {}) {
    return AuthData{std::move(token), std::move(refresh), UserInfo{"uuid-of-" + name, name}};
}

class AuthStorageTest : public test_support::TempHome {
  protected:
    void SetUp() override {
        TempHome::SetUp();
        config.data_dir = (home() / "data").string();
        store = std::make_shared<MemoryCredentialStore>();
    }
    fs::path file() const { return home() / "data" / "auth_data.json"; }
    AuthStorage load() {
        auto s = AuthStorage::load(config, store);
        EXPECT_TRUE(s) << s.error().chain();
        return std::move(*s);
    }
    std::optional<std::string> item(std::string_view id, std::string_view user) {
        auto it = store->items.find({credential_service(), credential_account(id, user)});
        if (it == store->items.end()) return std::nullopt;
        return it->second;
    }
    void put_item(std::string_view id, std::string_view user, std::string secret) {
        store->items[{credential_service(), credential_account(id, user)}] = std::move(secret);
    }
    // The file as a comparable document: key order is not part of the format.
    nlohmann::json file_json() { return nlohmann::json::parse(read_file(file())); }

    launcher::config::Config config = launcher::config::Config::defaults();
    std::shared_ptr<MemoryCredentialStore> store;
};

TEST_F(AuthStorageTest, FirstSignInCreatesTheFileWithIdentityOnly) {
    AuthStorage s = load();
    EXPECT_TRUE(s.get_all_entries().empty());
    EXPECT_FALSE(fs::exists(file()));

    s.insert(config, STORED_MICROSOFT, account("Steve", "access-1", "refresh-1"));
    const std::string text = read_file(file());
    EXPECT_EQ(
        text,
        R"({"microsoft":{"Steve":{"user_info":{"uuid":"uuid-of-Steve","username":"Steve"}}}})");
    EXPECT_EQ(item("microsoft", "Steve"),
              R"({"access_token":"access-1","refresh_token":"refresh-1"})");

    // A new run finds it again, offline until it signs in.
    AuthStorage again = load();
    auto found = again.get_by_id("microsoft", "Steve");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, account("Steve", "access-1", "refresh-1"));
    EXPECT_FALSE(found->second);
    EXPECT_TRUE(again.online_auth_data().empty());
    again.insert(config, STORED_MICROSOFT, account("Steve", "access-2"));
    found = again.get_by_id("microsoft", "Steve");
    EXPECT_TRUE(found->second);
    EXPECT_EQ(found->first.access_token, "access-2");
    EXPECT_FALSE(found->first.refresh_token);
}

TEST_F(AuthStorageTest, InlineTokensLoadAndMoveIntoTheCredentialStore) {
    write_file(file(), R"({
      "microsoft": {"Steve": {"user_info": {"uuid": "u1", "username": "Steve", "extra": 1},
                              "access_token": "inline-a1", "refresh_token": "inline-r1"}},
      "offline": {"Alex": {"user_info": {"uuid": "u2", "username": "Alex"},
                           "access_token": "Alex", "refresh_token": null},
                  "Kai": {"user_info": {"uuid": "u3", "username": "Kai"}, "access_token": "Kai",
                          "other": true}}
    })");
    AuthStorage s = load();
    EXPECT_EQ(s.get_by_id("microsoft", "Steve")->first,
              (AuthData{"inline-a1", "inline-r1", {"u1", "Steve"}}));
    EXPECT_EQ(s.get_by_id("offline", "Alex")->first,
              (AuthData{"Alex", std::nullopt, {"u2", "Alex"}}));
    EXPECT_EQ(s.get_by_id("offline", "Kai")->first, (AuthData{"Kai", std::nullopt, {"u3", "Kai"}}));
    EXPECT_EQ(store->reads, 0);  // inline tokens take precedence

    s.delete_by_id(config, "offline", "Nobody");  // any change saves
    EXPECT_EQ(file_json(), nlohmann::json::parse(R"({
      "microsoft": {"Steve": {"user_info": {"uuid": "u1", "username": "Steve"}}},
      "offline": {"Alex": {"user_info": {"uuid": "u2", "username": "Alex"}},
                  "Kai": {"user_info": {"uuid": "u3", "username": "Kai"}}}})"));
    EXPECT_EQ(item("microsoft", "Steve"),
              R"({"access_token":"inline-a1","refresh_token":"inline-r1"})");
    EXPECT_EQ(item("offline", "Alex"), R"({"access_token":"Alex","refresh_token":null})");
    EXPECT_EQ(read_file(file()).find("inline-"), std::string::npos);
}

TEST_F(AuthStorageTest, RecordsFindTheirTokensInTheCredentialStore) {
    write_file(file(), R"({"microsoft":{
      "Steve":{"user_info":{"uuid":"u1","username":"Steve"}},
      "Gone":{"user_info":{"uuid":"u2","username":"Gone"}},
      "Junk":{"user_info":{"uuid":"u3","username":"Junk"}}}})");
    put_item("microsoft", "Steve", R"({"access_token":"a1","refresh_token":null})");
    put_item("microsoft", "Junk", "not json");
    AuthStorage s = load();
    EXPECT_EQ(s.get_by_id("microsoft", "Steve")->first,
              (AuthData{"a1", std::nullopt, {"u1", "Steve"}}));
    // Without a readable item the account is not loaded and leaves the file at the next save.
    EXPECT_FALSE(s.get_by_id("microsoft", "Gone"));
    EXPECT_FALSE(s.get_by_id("microsoft", "Junk"));
    s.insert(config, STORED_OFFLINE, account("Alex", "Alex"));
    const auto doc = file_json();
    EXPECT_TRUE(doc["microsoft"].contains("Steve"));
    EXPECT_FALSE(doc["microsoft"].contains("Gone"));
    EXPECT_FALSE(doc["microsoft"].contains("Junk"));
}

// With many accounts a sign-in or a removal costs one credential item, not one per
// account; the file store is read once per load and written once per save.
TEST_F(AuthStorageTest, ManyAccountsCostOneItemPerChange) {
    constexpr int N = 300;
    launcher::auth::auth_storage::RecordMap records;
    nlohmann::json items = nlohmann::json::object();
    for (int i = 0; i < N; ++i) {
        const AuthData a = account(fmt::format("P{}", i), fmt::format("access-{}", i));
        records["microsoft"][a.user_info.username] = {a.user_info, std::nullopt, std::nullopt};
        const std::string item = credential_account("microsoft", a.user_info.username);
        const std::string secret = launcher::auth::auth_storage::encode_tokens(a);
        put_item("microsoft", a.user_info.username, secret);
        items[credential_service()][item] = secret;
    }
    write_file(file(), launcher::auth::auth_storage::serialize_auth_data(records));

    {
        SCOPED_TRACE("keyring");
        AuthStorage s = load();
        ASSERT_EQ(s.get_all_entries().size(), std::size_t(N));
        store->writes = store->removes = 0;
        s.insert(config, STORED_MICROSOFT, account("P7", "fresh"));
        EXPECT_EQ(store->writes, 1);
        EXPECT_EQ(item("microsoft", "P7"), R"({"access_token":"fresh","refresh_token":null})");
        s.insert(config, STORED_MICROSOFT, account("New", "new"));
        EXPECT_EQ(store->writes, 2);
        s.delete_by_id(config, "microsoft", "P8");
        EXPECT_EQ(store->writes, 2);
        EXPECT_EQ(store->removes, 1);
        EXPECT_EQ(s.get_all_entries().size(), std::size_t(N));
    }

    SCOPED_TRACE("file store");
    write_file(file(), launcher::auth::auth_storage::serialize_auth_data(records));
    const fs::path credentials = home() / "data" / "credentials.json";
    write_file(credentials, items.dump());
    std::optional<AuthStorage> loaded;
    {
        test_support::FileUse use(credentials);
        auto s = AuthStorage::load(config, shared::platform::open_file_store(credentials));
        ASSERT_TRUE(s) << s.error().chain();
        loaded = std::move(*s);
        EXPECT_EQ(loaded->get_all_entries().size(), std::size_t(N));
        EXPECT_EQ(use.opens(), 1);
        EXPECT_EQ(use.renames_onto(), 0);
        use.reset();
        // The store keeps what it read and wrote: a save does not open the file again.
        loaded->insert(config, STORED_MICROSOFT, account("P3", "fresh"));
        EXPECT_EQ(use.opens(), 0);
        EXPECT_EQ(use.renames_onto(), 1);
        use.reset();
        loaded->delete_by_id(config, "microsoft", "P4");
        EXPECT_EQ(use.opens(), 0);
        EXPECT_EQ(use.renames_onto(), 1);
    }
    {
        test_support::FileUse use(file());
        loaded->insert(config, STORED_MICROSOFT, account("P3", "fresher"));
        EXPECT_EQ(use.renames_onto(), 1);
        use.reset();
        loaded->insert(config, STORED_MICROSOFT, account("P3", "fresh"));
        EXPECT_EQ(use.renames_onto(), 1);
    }

    auto again = AuthStorage::load(config, shared::platform::open_file_store(credentials));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get_all_entries().size(), std::size_t(N - 1));
    EXPECT_EQ(again->get_by_id("microsoft", "P3")->first, account("P3", "fresh"));
    EXPECT_EQ(again->get_by_id("microsoft", "P5")->first, account("P5", "access-5"));
    EXPECT_FALSE(again->get_by_id("microsoft", "P4"));
}

// The file is exactly the JSON library's compact form of the records, for names of every
// kind, inline tokens and a refresh token without its access token (left out).
TEST_F(AuthStorageTest, TheFileIsTheCompactFormOfItsRecords) {
    const std::string texts[] = {
        "Steve",   "",      "quote\"back\\slash", std::string("nul\0ctl\x01\x1f\n\t", 9),
        "del\x7f", "Игрок", "bad \xff\xc3",
    };
    launcher::auth::auth_storage::RecordMap records;
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        const std::string& t = texts[i];
        const std::string id = i % 2 ? "offline" : "elyby_" + t;
        launcher::auth::auth_storage::StoredRecord r{UserInfo{"uuid " + t, t + "?"}, {}, {}};
        if (i % 4 == 1 || i % 4 == 3) r.access_token = "access " + t;
        if (i % 4 == 1 || i % 4 == 2) r.refresh_token = "refresh " + t;
        records[id][t] = r;
    }
    shared::json::Out expected = shared::json::Out::object();
    for (const auto& [id, accounts] : records)
        for (const auto& [name, r] : accounts) {
            shared::json::Out rec = shared::json::Out::object();
            rec["user_info"]["uuid"] = r.user_info.uuid;
            rec["user_info"]["username"] = r.user_info.username;
            if (r.access_token) {
                rec["access_token"] = *r.access_token;
                if (r.refresh_token) rec["refresh_token"] = *r.refresh_token;
            }
            expected[id][name] = rec;
        }
    records["empty"];  // a backend without accounts is left out
    EXPECT_EQ(launcher::auth::auth_storage::serialize_auth_data(records),
              shared::json::dump_compact(expected));
}

TEST_F(AuthStorageTest, InsertReplacesAndKeysByBackendAndName) {
    AuthStorage s = load();
    s.insert(config, STORED_OFFLINE, account("Steve", "t1"));
    s.insert(config, STORED_MICROSOFT, account("Steve", "t2"));
    s.insert(config, STORED_OFFLINE, account("Steve", "t3"));
    EXPECT_EQ(s.get_by_id("offline", "Steve")->first.access_token, "t3");
    EXPECT_EQ(s.get_by_id("microsoft", "Steve")->first.access_token, "t2");
    EXPECT_EQ(s.stored_auth_data().at("offline").size(), 1u);
    EXPECT_EQ(load().get_by_id("offline", "Steve")->first.access_token, "t3");

    // A renamed player comes back under the new name; the old entry stays.
    AuthData renamed = account("Steve2", "t4");
    s.insert(config, STORED_MICROSOFT, renamed);
    EXPECT_EQ(s.get_id_nicknames("microsoft"), (std::vector<std::string>{"Steve", "Steve2"}));
}

TEST_F(AuthStorageTest, DeleteRemovesTheAccountItsItemAndEmptyBackends) {
    AuthStorage s = load();
    s.insert(config, STORED_MICROSOFT, account("Steve", "t1"));
    s.insert(config, STORED_OFFLINE, account("Alex", "Alex"));
    s.delete_by_id(config, "offline", "Alex");
    EXPECT_FALSE(s.get_by_id("offline", "Alex"));
    EXPECT_FALSE(item("offline", "Alex"));
    EXPECT_FALSE(s.online_auth_data().contains("offline"));
    EXPECT_FALSE(s.stored_auth_data().contains("offline"));
    EXPECT_EQ(
        file_json(),
        nlohmann::json::parse(
            R"({"microsoft":{"Steve":{"user_info":{"uuid":"uuid-of-Steve","username":"Steve"}}}})"));
    s.delete_by_id(config, "microsoft", "Steve");
    EXPECT_EQ(read_file(file()), "{}");
    EXPECT_TRUE(s.get_all_entries().empty());
}

TEST_F(AuthStorageTest, ListingsAreInByteOrder) {
    AuthStorage s = load();
    for (auto [backend, name] :
         std::vector<std::pair<evm::AuthBackend, std::string>>{{STORED_TELEGRAM, "bob"},
                                                               {STORED_OFFLINE, "zed"},
                                                               {STORED_MICROSOFT, "alice"},
                                                               {STORED_MICROSOFT, "Zoe"},
                                                               {STORED_OFFLINE, "Alex"},
                                                               {STORED_MICROSOFT, "_x"}})
        s.insert(config, backend, account(name, "token-" + name));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"microsoft", "Zoe"}, {"microsoft", "_x"}, {"microsoft", "alice"},
        {"offline", "Alex"},  {"offline", "zed"},  {"telegram_https://tg.example/", "bob"},
    };
    EXPECT_EQ(s.get_all_entries(), expected);
    // The same order after a reload, where every account is stored but none online.
    EXPECT_EQ(load().get_all_entries(), expected);
    EXPECT_EQ(s.get_id_nicknames("microsoft"), (std::vector<std::string>{"Zoe", "_x", "alice"}));
    EXPECT_TRUE(s.get_id_nicknames("elyby_a_b").empty());
}

TEST_F(AuthStorageTest, AnUnusableFileIsCopiedAsideBeforeItIsReplaced) {
    struct Case {
        const char* name;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"not JSON", "{\"microsoft\": {"},
        {"not UTF-8", "{\"offline\":{\"\xff\":{}}}"},
        {"a backend twice", R"({"offline":{},"offline":{}})"},
        {"a player twice",
         R"({"offline":{"A":{"user_info":{"uuid":"1","username":"A"},"access_token":"A"},"A":{"user_info":{"uuid":"1","username":"A"},"access_token":"A"}}})"},
        {"a record key twice",
         R"({"offline":{"A":{"user_info":{"uuid":"1","username":"A"},"access_token":"x","access_token":"y"}}})"},
        {"a record without user_info", R"({"offline":{"A":{"access_token":"A"}}})"},
        {"a user_info without uuid", R"({"offline":{"A":{"user_info":{"username":"A"}}}})"},
        {"a token that is no text",
         R"({"offline":{"A":{"user_info":{"uuid":"1","username":"A"},"access_token":5}}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home() / "data");
        write_file(file(), c.content);
        net_test::LogCapture logs("launcher::auth::auth_storage");
        AuthStorage s = load();
        EXPECT_TRUE(s.get_all_entries().empty());
        fs::path backup = file();
        backup += ".bak";
        EXPECT_EQ(read_file(backup), c.content);
        EXPECT_EQ(logs.texts(spdlog::level::warn).size(), 1u);

        s.insert(config, STORED_OFFLINE, account("New", "New"));
        EXPECT_TRUE(file_json()["offline"].contains("New"));
        EXPECT_EQ(read_file(backup), c.content);
        // A second unusable file does not overwrite the first copy.
        write_file(file(), "broken again");
        (void)load();
        fs::path second = file();
        second += ".bak.1";
        EXPECT_EQ(read_file(second), "broken again");
        EXPECT_EQ(read_file(backup), c.content);
    }
}

TEST_F(AuthStorageTest, ADirectoryInPlaceOfTheFileIsLeftAlone) {
    fs::create_directories(file() / "inside");
    AuthStorage s = load();
    s.insert(config, STORED_OFFLINE, account("New", "New"));
    EXPECT_TRUE(fs::is_directory(file() / "inside"));
    EXPECT_TRUE(s.get_by_id("offline", "New"));  // usable for this run
}

TEST_F(AuthStorageTest, AFailedCredentialWriteLeavesTheRecordAsItWas) {
    write_file(file(), R"({"microsoft":{
      "Inline":{"user_info":{"uuid":"u1","username":"Inline"},"access_token":"inline-a","refresh_token":"inline-r"},
      "Kept":{"user_info":{"uuid":"u2","username":"Kept"}}}})");
    put_item("microsoft", "Kept", R"({"access_token":"kept-a","refresh_token":null})");
    AuthStorage s = load();
    const std::string before = read_file(file());

    store->fail_writes = true;
    net_test::LogCapture logs("launcher::auth::auth_storage");
    s.insert(config, STORED_MICROSOFT, account("Fresh", "fresh-a", "fresh-r"));
    s.insert(config, STORED_MICROSOFT, AuthData{"kept-b", std::nullopt, {"u2", "Kept"}});

    // Inline tokens stay inline; the item of "Kept" keeps its old tokens; the new
    // account, with nowhere safe for its tokens, is not written at all.
    EXPECT_EQ(file_json(), nlohmann::json::parse(before));
    EXPECT_EQ(item("microsoft", "Kept"), R"({"access_token":"kept-a","refresh_token":null})");
    EXPECT_EQ(s.get_by_id("microsoft", "Fresh")->first.access_token, "fresh-a");

    const auto warnings = logs.texts(spdlog::level::warn);
    ASSERT_FALSE(warnings.empty());
    bool named = false;
    for (const auto& w : warnings) named |= w.find("Fresh") != std::string::npos;
    EXPECT_TRUE(named);

    // Once the store works again, the next save moves everything into it.
    store->fail_writes = false;
    s.delete_by_id(config, "offline", "nobody");
    EXPECT_EQ(read_file(file()).find("inline-"), std::string::npos);
    EXPECT_TRUE(file_json()["microsoft"].contains("Fresh"));
    EXPECT_EQ(item("microsoft", "Inline"),
              R"({"access_token":"inline-a","refresh_token":"inline-r"})");
}

// Every file that can hold a token is the user's alone, whatever the umask lets
// through and whatever mode an older file had.
TEST_F(AuthStorageTest, FilesThatMayHoldTokensStayPrivate) {
    const mode_t old_umask = ::umask(0);
    auto mode_of = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 0777;
    };
    // An older, world-readable file with inline tokens, and a store that refuses them:
    // the tokens are written back, but no longer where others can read them.
    write_file(
        file(),
        R"({"microsoft":{"Inline":{"user_info":{"uuid":"u1","username":"Inline"},"access_token":"inline-a"}}})");
    fs::permissions(file(), fs::perms(0644));
    AuthStorage s = load();
    store->fail_writes = true;
    s.insert(config, STORED_OFFLINE, account("Alex", "Alex"));
    EXPECT_NE(read_file(file()).find("inline-a"), std::string::npos);
    EXPECT_EQ(mode_of(file()), 0600u);

    // A mode the user narrowed further is kept.
    fs::permissions(file(), fs::perms(0400));
    store->fail_writes = false;
    s.delete_by_id(config, "offline", "Alex");
    EXPECT_EQ(mode_of(file()), 0400u);

    // The copy of an unusable file is as private.
    write_file(file(), R"({"microsoft":{"A":{"access_token":"copied-a"}}})");
    fs::permissions(file(), fs::perms(0644));
    (void)load();
    fs::path backup = file();
    backup += ".bak";
    EXPECT_NE(read_file(backup).find("copied-a"), std::string::npos);
    EXPECT_EQ(mode_of(backup), 0600u);

    // The file store of credentials likewise.
    const fs::path creds = home() / "data" / "credentials.json";
    auto file_store = shared::platform::open_file_store(creds);
    ASSERT_TRUE(file_store->write("Vorn Hub", "a", "secret"));
    EXPECT_EQ(mode_of(creds), 0600u);
    fs::permissions(creds, fs::perms(0400));
    ASSERT_TRUE(file_store->write("Vorn Hub", "b", "secret"));
    EXPECT_EQ(mode_of(creds), 0400u);
    ::umask(old_umask);
}

TEST_F(AuthStorageTest, AnAccountWhoseTokensCannotBeReadStaysInTheFile) {
    write_file(file(), R"({"microsoft":{"Steve":{"user_info":{"uuid":"u1","username":"Steve"}}}})");
    put_item("microsoft", "Steve", R"({"access_token":"a1","refresh_token":null})");
    store->fail_reads = true;
    AuthStorage s = load();
    EXPECT_FALSE(s.get_by_id("microsoft", "Steve"));
    s.insert(config, STORED_OFFLINE, account("Alex", "Alex"));
    EXPECT_TRUE(file_json()["microsoft"].contains("Steve"));
    // The next run, with a working store, gets the account back.
    store->fail_reads = false;
    EXPECT_EQ(load().get_by_id("microsoft", "Steve")->first.access_token, "a1");
    // Deleting it removes it for good.
    s.delete_by_id(config, "microsoft", "Steve");
    EXPECT_FALSE(file_json().contains("microsoft"));
}

TEST_F(AuthStorageTest, ARecordUnderAnotherPlayersNameIsKeptButNotLoaded) {
    const std::string text =
        R"({"offline":{"A":{"user_info":{"uuid":"1","username":"B"},"access_token":"B"}}})";
    write_file(file(), text);
    AuthStorage s = load();
    EXPECT_TRUE(s.get_all_entries().empty());
    s.insert(config, STORED_MICROSOFT, account("Steve", "t"));
    EXPECT_EQ(file_json()["offline"], nlohmann::json::parse(text)["offline"]);
}

TEST_F(AuthStorageTest, NoTokenReachesTheLogInAnyFailure) {
    std::vector<std::unique_ptr<net_test::LogCapture>> captures;
    for (const char* target :
         {"launcher::auth::auth_storage", "shared::platform::credential_store"})
        captures.push_back(std::make_unique<net_test::LogCapture>(target));

    write_file(
        file(),
        R"({"microsoft":{"Steve":{"user_info":{"uuid":"u1","username":"Steve"},"access_token":"SECRET-inline-access","refresh_token":"SECRET-inline-refresh"}}})");
    {
        AuthStorage s = load();
        store->fail_writes = true;
        store->fail_removes = true;
        s.insert(config, STORED_MICROSOFT,
                 account("Alex", "SECRET-new-access", "SECRET-new-refresh"));
        s.delete_by_id(config, "microsoft", "Alex");
        store->fail_writes = false;
        s.insert(config, STORED_MICROSOFT,
                 account("Alex", "SECRET-new-access", "SECRET-new-refresh"));
    }
    store->fail_reads = true;
    (void)load();
    store->fail_reads = false;
    // A broken file that holds tokens.
    write_file(
        file(),
        R"({"microsoft":{"Steve":{"user_info":{"uuid":"u1","username":"Steve"},"access_token":"SECRET-broken" )");
    (void)load();
    // A credential item that is not a valid document.
    write_file(file(), R"({"microsoft":{"Steve":{"user_info":{"uuid":"u1","username":"Steve"}}}})");
    put_item("microsoft", "Steve", R"({"access_token":"SECRET-item" )");
    (void)load();
    // The file store on a file it cannot use.
    write_file(home() / "data" / "credentials.json", R"({"Vorn Hub":{"x":"SECRET-file" )");
    {
        auto s = AuthStorage::load(config);
        ASSERT_TRUE(s);
        s->insert(config, STORED_MICROSOFT, account("Alex", "SECRET-default", "SECRET-default-r"));
    }

    std::size_t records = 0;
    for (const auto& capture : captures)
        for (const auto& r : capture->records()) {
            ++records;
            EXPECT_EQ(r.text.find("SECRET"), std::string::npos) << r.text;
        }
    EXPECT_GT(records, 0u);
}

TEST_F(AuthStorageTest, WithoutAKeyringTokensGoToAPrivateFileBesideTheAccounts) {
    auto s = AuthStorage::load(config);
    ASSERT_TRUE(s) << s.error().chain();
    s->insert(config, STORED_MICROSOFT, account("Steve", "file-access", "file-refresh"));
    EXPECT_EQ(read_file(file()).find("file-access"), std::string::npos);
    const fs::path creds = home() / "data" / "credentials.json";
    struct stat st {};
    ASSERT_EQ(::stat(creds.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(read_file(creds).find("file-access"), std::string::npos);

    auto again = AuthStorage::load(config);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get_by_id("microsoft", "Steve")->first,
              account("Steve", "file-access", "file-refresh"));
}

// The Ely.by backend id holds the client secret; the credential store's item names
// (keychain attributes, Secret Service attributes and labels, the file store's keys)
// are not secret and must never hold it.
TEST_F(AuthStorageTest, NoCredentialItemNamesTheElyByClientSecret) {
    const evm::AuthBackend plain{evm::ElyByAuthBackend{"vorn-client", "SECRET-ely-plain"}};
    const evm::AuthBackend escaped{evm::ElyByAuthBackend{"vorn_client", "SECRET_ely_escaped"}};
    AuthStorage s = load();
    s.insert(config, plain, account("Steve", "ely-a1", "ely-r1"));
    s.insert(config, escaped, account("Steve", "ely-a2"));
    s.insert(config, STORED_TELEGRAM, account("Alex", "tg-a"));
    ASSERT_EQ(store->items.size(), 3u);
    for (const auto& [key, secret] : store->items) {
        EXPECT_EQ(key.first.find("SECRET"), std::string::npos) << key.first;
        EXPECT_EQ(key.second.find("SECRET"), std::string::npos) << key.second;
    }
    // Backends without a secret keep their ids as they were.
    EXPECT_EQ(item("telegram_https://tg.example/", "Alex"),
              R"({"access_token":"tg-a","refresh_token":null})");
    // The two Ely.by backends keep apart, and a new run finds both again.
    AuthStorage again = load();
    EXPECT_EQ(again.get_by_id(plain.get_id(), "Steve")->first,
              account("Steve", "ely-a1", "ely-r1"));
    EXPECT_EQ(again.get_by_id(escaped.get_id(), "Steve")->first.access_token, "ely-a2");
    again.delete_by_id(config, plain.get_id(), "Steve");
    EXPECT_FALSE(item(plain.get_id(), "Steve"));
    EXPECT_TRUE(item(escaped.get_id(), "Steve"));

    // The file store likewise: its keys are the item names.
    auto with_file = AuthStorage::load(config);
    ASSERT_TRUE(with_file) << with_file.error().chain();
    with_file->insert(config, plain, account("Steve", "ely-file"));
    const std::string creds = read_file(home() / "data" / "credentials.json");
    EXPECT_NE(creds.find("ely-file"), std::string::npos);
    EXPECT_EQ(creds.find("SECRET"), std::string::npos) << creds;
}

// Items stored by earlier versions under the whole Ely.by id are read, moved under the
// new name and removed; a store that refuses a step leaves the old item to a later save.
TEST_F(AuthStorageTest, AnOldElyByItemMovesUnderANameWithoutTheSecret) {
    const evm::AuthBackend ely{evm::ElyByAuthBackend{"vorn-client", "SECRET-ely"}};
    const std::string id = ely.get_id();
    // The account text as earlier versions wrote it.
    const std::pair<std::string, std::string> old_key{
        credential_service(), R"(["elyby_vorn-client_SECRET-ely","Steve"])"};
    const std::string tokens = R"({"access_token":"old-a","refresh_token":"old-r"})";
    const AuthData steve{"old-a", "old-r", {"u1", "Steve"}};
    const std::string record =
        R"({"elyby_vorn-client_SECRET-ely":{"Steve":{"user_info":{"uuid":"u1","username":"Steve"}}}})";
    struct Case {
        const char* name;
        bool fail_writes, fail_removes;  // while loading
    };
    for (const Case& c :
         {Case{"moved at once", false, false}, Case{"the new item cannot be written", true, false},
          Case{"the old item cannot be removed", false, true}}) {
        SCOPED_TRACE(c.name);
        store->items.clear();
        store->fail_writes = c.fail_writes;
        store->fail_removes = c.fail_removes;
        write_file(file(), record);
        store->items[old_key] = tokens;
        AuthStorage s = load();
        ASSERT_TRUE(s.get_by_id(id, "Steve"));
        EXPECT_EQ(s.get_by_id(id, "Steve")->first, steve);
        if (!c.fail_writes && !c.fail_removes) {
            EXPECT_EQ(item(id, "Steve"), tokens);
            EXPECT_FALSE(store->items.contains(old_key));
        } else {
            EXPECT_TRUE(store->items.contains(old_key)) << "nothing lost while the store refuses";
        }
        // The next save, with a store that works again, finishes the move.
        store->fail_writes = store->fail_removes = false;
        s.insert(config, STORED_OFFLINE, account("Alex", "Alex"));
        EXPECT_EQ(item(id, "Steve"), tokens);
        EXPECT_FALSE(store->items.contains(old_key));
        EXPECT_EQ(load().get_by_id(id, "Steve")->first, steve);
    }

    // Inline tokens beside an old item: the inline ones count, and the old item goes
    // with the first save.
    store->items.clear();
    write_file(
        file(),
        R"({"elyby_vorn-client_SECRET-ely":{"Steve":{"user_info":{"uuid":"u1","username":"Steve"},"access_token":"inline-a"}}})");
    store->items[old_key] = tokens;
    AuthStorage inline_tokens = load();
    EXPECT_EQ(inline_tokens.get_by_id(id, "Steve")->first.access_token, "inline-a");
    inline_tokens.delete_by_id(config, "offline", "nobody");
    EXPECT_EQ(item(id, "Steve"), R"({"access_token":"inline-a","refresh_token":null})");
    EXPECT_FALSE(store->items.contains(old_key));

    // Deleting the account removes an old item that is still there.
    store->items[old_key] = tokens;
    inline_tokens.delete_by_id(config, id, "Steve");
    EXPECT_TRUE(store->items.empty());
}

// A store that cannot answer now is not one without items: the accounts it cannot show
// keep their records through every save of that run, and the items the stand-in file
// got meanwhile move into the store once it answers again.
TEST_F(AuthStorageTest, AStoreThatCannotAnswerLosesNoAccount) {
    using launcher::auth::auth_storage::CredentialStores;
    write_file(file(), R"({"microsoft":{"Steve":{"user_info":{"uuid":"u1","username":"Steve"}}}})");
    put_item("microsoft", "Steve", R"({"access_token":"kept-a","refresh_token":null})");
    const auto stand_in = std::make_shared<MemoryCredentialStore>();
    {
        auto s = AuthStorage::load(
            config,
            CredentialStores{.store = stand_in, .missing_items_kept = true, .left_over = nullptr});
        ASSERT_TRUE(s) << s.error().chain();
        EXPECT_FALSE(s->get_by_id("microsoft", "Steve"));  // no tokens to play with
        s->insert(config, STORED_OFFLINE, account("Alex", "Alex"));
        s->insert(config, STORED_MICROSOFT, account("Kai", "stand-in-a", "stand-in-r"));
        s->delete_by_id(config, "offline", "Alex");
        EXPECT_TRUE(file_json()["microsoft"].contains("Steve"));
        EXPECT_TRUE(file_json()["microsoft"].contains("Kai"));
    }
    EXPECT_FALSE(item("microsoft", "Kai"));

    // The store answers again: Kai's tokens move into it and leave the stand-in.
    auto back = AuthStorage::load(
        config,
        CredentialStores{.store = store, .missing_items_kept = false, .left_over = stand_in});
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(back->get_by_id("microsoft", "Steve").value().first.access_token, "kept-a");
    EXPECT_EQ(back->get_by_id("microsoft", "Kai").value().first,
              account("Kai", "stand-in-a", "stand-in-r"));
    EXPECT_EQ(item("microsoft", "Kai"),
              R"({"access_token":"stand-in-a","refresh_token":"stand-in-r"})");
    EXPECT_TRUE(stand_in->items.empty());

    // A store that answers and lacks an item still leaves the account out, as before.
    store->items.clear();
    auto answered = AuthStorage::load(config, store);
    ASSERT_TRUE(answered);
    EXPECT_FALSE(answered->get_by_id("microsoft", "Steve"));
    answered->insert(config, STORED_OFFLINE, account("Alex", "Alex"));
    EXPECT_FALSE(file_json()["microsoft"].contains("Steve"));
}

// The item the stand-in file holds moves only once the store took it: a store that
// refuses the write keeps both, and the next save finishes the move. A deleted account
// leaves the stand-in too.
TEST_F(AuthStorageTest, TokensLeftInTheStandInFileMoveOnlyOnceStored) {
    using launcher::auth::auth_storage::CredentialStores;
    write_file(file(), R"({"microsoft":{
      "Kai":{"user_info":{"uuid":"u1","username":"Kai"}},
      "Zed":{"user_info":{"uuid":"u2","username":"Zed"}}}})");
    const auto stand_in = std::make_shared<MemoryCredentialStore>();
    const std::string kai = R"({"access_token":"kai-a","refresh_token":null})";
    const std::string zed = R"({"access_token":"zed-a","refresh_token":null})";
    stand_in->items[{credential_service(), credential_account("microsoft", "Kai")}] = kai;
    stand_in->items[{credential_service(), credential_account("microsoft", "Zed")}] = zed;
    // An older item in the store: the stand-in's was written later and counts.
    put_item("microsoft", "Kai", R"({"access_token":"older","refresh_token":null})");
    store->fail_writes = true;
    auto s = AuthStorage::load(
        config,
        CredentialStores{.store = store, .missing_items_kept = false, .left_over = stand_in});
    ASSERT_TRUE(s) << s.error().chain();
    EXPECT_EQ(s->get_by_id("microsoft", "Kai").value().first.access_token, "kai-a");
    EXPECT_EQ(stand_in->items.size(), 2u) << "nothing leaves the stand-in before it is stored";

    store->fail_writes = false;
    s->delete_by_id(config, "microsoft", "Zed");
    EXPECT_EQ(item("microsoft", "Kai"), kai);
    EXPECT_FALSE(item("microsoft", "Zed"));
    EXPECT_TRUE(stand_in->items.empty());
    EXPECT_EQ(load().get_by_id("microsoft", "Kai").value().first.access_token, "kai-a");
}

// A credentials.json that cannot be used (cut short, not JSON, a link) is moved aside,
// never followed nor written through, and a fresh one takes its place; the accounts
// keep their records, and the player is told in that run only.
TEST_F(AuthStorageTest, ADamagedCredentialFileIsSetAsideAndNoAccountIsLost) {
    const fs::path creds = home() / "data" / "credentials.json";
    const fs::path aside = home() / "data" / "credentials.json.bak";
    const fs::path elsewhere = home() / "elsewhere.json";
    const std::string steve =
        R"({"Vorn Hub":{"[\"microsoft\",\"Steve\"]":"{\"access_token\":\"s-a\",\"refresh_token\":null}"}})";
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const std::vector<Case> cases = {
        {"cut short", [&] { write_file(creds, steve.substr(0, steve.size() - 9)); }},
        {"not JSON", [&] { write_file(creds, "not json at all"); }},
        {"not the store's form", [&] { write_file(creds, R"({"Vorn Hub":["x"]})"); }},
        {"a link to a usable file",
         [&] {
             write_file(elsewhere, steve);
             fs::create_symlink(elsewhere, creds);
         }},
        {"a dangling link", [&] { fs::create_symlink(home() / "nowhere.json", creds); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home() / "data");
        fs::remove(elsewhere);
        write_file(file(),
                   R"({"microsoft":{"Steve":{"user_info":{"uuid":"u1","username":"Steve"}}}})");
        c.plant();
        const fs::file_status planted = fs::symlink_status(creds);
        const bool link = fs::is_symlink(planted);
        const fs::path target = link ? fs::read_symlink(creds) : fs::path();
        const std::string bytes = link ? "" : read_file(creds);
        {
            net_test::LogCapture logs("launcher::auth::auth_storage");
            auto s = AuthStorage::load(config);
            ASSERT_TRUE(s) << s.error().chain();
            ASSERT_TRUE(s->credential_file_set_aside());
            EXPECT_EQ(*s->credential_file_set_aside(), aside);
            EXPECT_FALSE(s->get_by_id("microsoft", "Steve"));
            ASSERT_FALSE(logs.texts(spdlog::level::warn).empty());
            // Kept as it was: a link stays a link to the same place.
            if (link) {
                ASSERT_TRUE(fs::is_symlink(fs::symlink_status(aside)));
                EXPECT_EQ(fs::read_symlink(aside), target);
            } else {
                EXPECT_EQ(read_file(aside), bytes);
            }
            // A fresh file takes the new sign-in; Steve's record stays in the file.
            s->insert(config, STORED_OFFLINE, account("Alex", "alex-token"));
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(creds)));
            EXPECT_NE(read_file(creds).find("alex-token"), std::string::npos);
            EXPECT_TRUE(file_json()["microsoft"].contains("Steve"));
            EXPECT_TRUE(file_json()["offline"].contains("Alex"));
        }
        if (fs::exists(elsewhere)) {
            EXPECT_EQ(read_file(elsewhere), steve) << "never written through";
        }
        // The next start finds a usable file: nothing more is set aside or told.
        auto again = AuthStorage::load(config);
        ASSERT_TRUE(again);
        EXPECT_FALSE(again->credential_file_set_aside());
        EXPECT_EQ(again->get_by_id("offline", "Alex").value().first.access_token, "alex-token");
        EXPECT_FALSE(fs::exists(fs::symlink_status(home() / "data" / "credentials.json.bak.1")));
    }
}

#if !defined(__APPLE__)
// With a keyring answering on the session bus, the tokens go there and no file holds them.
TEST_F(AuthStorageTest, WithAKeyringTokensGoToTheSecretService) {
    auto keyring = test_support::SessionKeyring::start(runtime_dir() / "keyring-test");
    ASSERT_TRUE(keyring) << "could not start a private keyring: " << keyring.error().chain();

    auto s = AuthStorage::load(config);
    ASSERT_TRUE(s) << s.error().chain();
    s->insert(config, STORED_MICROSOFT, account("Steve", "keyring-access", "keyring-refresh"));
    EXPECT_FALSE(fs::exists(home() / "data" / "credentials.json"));
    EXPECT_EQ(read_file(file()).find("keyring-"), std::string::npos);

    auto secrets = shared::platform::open_secret_service_store();
    ASSERT_TRUE(secrets) << secrets.error().chain();
    EXPECT_EQ(
        (*secrets)->read(credential_service(), credential_account("microsoft", "Steve")).value(),
        R"({"access_token":"keyring-access","refresh_token":"keyring-refresh"})");

    auto again = AuthStorage::load(config);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get_by_id("microsoft", "Steve").value().first,
              account("Steve", "keyring-access", "keyring-refresh"));
    again->delete_by_id(config, "microsoft", "Steve");
    EXPECT_FALSE(
        (*secrets)->read(credential_service(), credential_account("microsoft", "Steve")).value());
}

// A start where the keyring does not answer (here: no session bus announced, as in a
// login over ssh) loses no account: the keyring's accounts keep their records, one
// signed in meanwhile goes to the file, and once the keyring answers again it holds
// both and the file no longer holds the tokens.
TEST_F(AuthStorageTest, AStartWithoutTheKeyringLosesNoAccount) {
    auto keyring = test_support::SessionKeyring::start(runtime_dir() / "keyring-test");
    ASSERT_TRUE(keyring) << "could not start a private keyring: " << keyring.error().chain();
    const fs::path creds = home() / "data" / "credentials.json";
    {
        auto s = AuthStorage::load(config);
        ASSERT_TRUE(s) << s.error().chain();
        s->insert(config, STORED_MICROSOFT, account("Steve", "keyring-a", "keyring-r"));
    }
    ASSERT_FALSE(fs::exists(creds));

    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    {
        auto s = AuthStorage::load(config);
        ASSERT_TRUE(s) << s.error().chain();
        EXPECT_FALSE(s->get_by_id("microsoft", "Steve"));
        s->insert(config, STORED_OFFLINE, account("Alex", "file-a"));
        s->delete_by_id(config, "offline", "nobody");
        EXPECT_TRUE(file_json()["microsoft"].contains("Steve"));
        EXPECT_NE(read_file(creds).find("file-a"), std::string::npos);
    }
    {
        auto s = AuthStorage::load(config);  // still without: Steve is kept again
        ASSERT_TRUE(s);
        EXPECT_EQ(s->get_by_id("offline", "Alex").value().first.access_token, "file-a");
        s->delete_by_id(config, "offline", "nobody");
        EXPECT_TRUE(file_json()["microsoft"].contains("Steve"));
    }

    ::setenv("DBUS_SESSION_BUS_ADDRESS", (*keyring)->address().c_str(), 1);
    auto back = AuthStorage::load(config);
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(back->get_by_id("microsoft", "Steve").value().first,
              account("Steve", "keyring-a", "keyring-r"));
    EXPECT_EQ(back->get_by_id("offline", "Alex").value().first, account("Alex", "file-a"));
    auto secrets = shared::platform::open_secret_service_store();
    ASSERT_TRUE(secrets) << secrets.error().chain();
    EXPECT_EQ((*secrets)->read(credential_service(), credential_account("offline", "Alex")).value(),
              R"({"access_token":"file-a","refresh_token":null})");
    EXPECT_EQ(read_file(creds).find("file-a"), std::string::npos);
    EXPECT_EQ(back->get_all_entries(), (std::vector<std::pair<std::string, std::string>>{
                                           {"microsoft", "Steve"}, {"offline", "Alex"}}));
}

// Many accounts read back from the keyring in one search, among them one player name
// under two backends, whose items must not be taken for each other.
TEST_F(AuthStorageTest, TheKeyringReadsManyAccountsBackInOneGo) {
    auto keyring = test_support::SessionKeyring::start(runtime_dir() / "keyring-test");
    ASSERT_TRUE(keyring) << "could not start a private keyring: " << keyring.error().chain();
    const evm::AuthBackend ely{evm::ElyByAuthBackend{"vorn-client", "SECRET-ely"}};
    const std::vector<std::pair<evm::AuthBackend, AuthData>> accounts = {
        {STORED_MICROSOFT, account("Steve", "ms-steve-a", "ms-steve-r")},
        {STORED_TELEGRAM, account("Steve", "tg-steve-a")},
        {ely, account("Steve", "ely-steve-a", "ely-steve-r")},
        {STORED_MICROSOFT, account("Alex", "ms-alex-a")},
        {STORED_OFFLINE, account("Kai", "Kai")},
    };
    {
        auto s = AuthStorage::load(config);
        ASSERT_TRUE(s) << s.error().chain();
        for (const auto& [backend, data] : accounts) s->insert(config, backend, data);
    }
    // One search over the bus for all of them, not one lookup each.
    auto searches = (*keyring)->watch_calls("SearchItems");
    ASSERT_TRUE(searches) << searches.error().chain();
    auto again = AuthStorage::load(config);
    ASSERT_TRUE(again) << again.error().chain();
    auto searched = (*searches)->count();
    ASSERT_TRUE(searched) << searched.error().chain();
    EXPECT_EQ(*searched, 1);
    EXPECT_EQ(again->get_all_entries().size(), accounts.size());
    for (const auto& [backend, data] : accounts) {
        SCOPED_TRACE(backend.get_id() + " " + data.user_info.username);
        auto found = again->get_by_id(backend.get_id(), data.user_info.username);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->first, data);
    }
    EXPECT_FALSE(fs::exists(home() / "data" / "credentials.json"));

    // The batch read itself: one result per account asked, in order, none for a missing one.
    auto secrets = shared::platform::open_secret_service_store();
    ASSERT_TRUE(secrets) << secrets.error().chain();
    const auto read = (*secrets)->read_many(
        credential_service(),
        {credential_account("telegram_https://tg.example/", "Steve"),
         credential_account("microsoft", "Nobody"), credential_account("microsoft", "Steve")});
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0].value(), R"({"access_token":"tg-steve-a","refresh_token":null})");
    EXPECT_FALSE(read[1].value());
    EXPECT_EQ(read[2].value(), R"({"access_token":"ms-steve-a","refresh_token":"ms-steve-r"})");
}
#endif

}  // namespace
