#include "shared/platform/credential_store.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shared/base/json.hpp"
#include "support/file_use.hpp"
#include "support/net_test_support.hpp"
#include "support/session_keyring.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using shared::platform::CredentialStore;
using test_support::read_file;
using test_support::write_file;

class CredentialStoreTest : public test_support::TempHome {};

// The same contract for every store: missing items, create, replace, per-key
// separation, remove, and removing what is not there.
void exercise_store(CredentialStore& store) {
    auto missing = store.read("Vorn Hub", "[\"microsoft\",\"Steve\"]");
    ASSERT_TRUE(missing) << missing.error().chain();
    EXPECT_FALSE(*missing);

    ASSERT_TRUE(store.write("Vorn Hub", "[\"microsoft\",\"Steve\"]", "first-secret"));
    ASSERT_TRUE(store.write("Vorn Hub", "[\"offline\",\"Steve\"]", "other-secret"));
    ASSERT_TRUE(store.write("Vorn Hub", "[\"microsoft\",\"Steve\"]", "second-secret"));
    EXPECT_EQ(store.read("Vorn Hub", "[\"microsoft\",\"Steve\"]").value(), "second-secret");
    EXPECT_EQ(store.read("Vorn Hub", "[\"offline\",\"Steve\"]").value(), "other-secret");
    EXPECT_FALSE(store.read("Another", "[\"microsoft\",\"Steve\"]").value());

    // Secrets are texts of any bytes JSON can carry.
    const std::string odd = "{\"access_token\":\"a\\\"b\",\"refresh_token\":null} юникод";
    ASSERT_TRUE(store.write("Vorn Hub", "[\"telegram_http://x/\",\"Игрок\"]", odd));
    EXPECT_EQ(store.read("Vorn Hub", "[\"telegram_http://x/\",\"Игрок\"]").value(), odd);

    ASSERT_TRUE(store.remove("Vorn Hub", "[\"microsoft\",\"Steve\"]"));
    EXPECT_FALSE(store.read("Vorn Hub", "[\"microsoft\",\"Steve\"]").value());
    EXPECT_EQ(store.read("Vorn Hub", "[\"offline\",\"Steve\"]").value(), "other-secret");
    EXPECT_TRUE(store.remove("Vorn Hub", "[\"microsoft\",\"Steve\"]"));
}

TEST_F(CredentialStoreTest, FileStoreKeepsItemsInAPrivateFile) {
    const fs::path file = home() / "data" / "credentials.json";
    fs::create_directories(file.parent_path());
    // An existing file readable by others is replaced by a private one.
    write_file(file, "{}");
    fs::permissions(file, fs::perms(0644));

    auto store = shared::platform::open_file_store(file);
    EXPECT_EQ(store->kind(), "file");
    exercise_store(*store);

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second store on the same file sees the same items.
    EXPECT_EQ(shared::platform::open_file_store(file)
                  ->read("Vorn Hub", "[\"offline\",\"Steve\"]")
                  .value(),
              "other-secret");
    // Only the file itself: no temporary file left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(CredentialStoreTest, FileStoreNeverOverwritesAFileItCannotRead) {
    struct Case {
        const char* name;
        const char* content;
    };
    const Case cases[] = {
        {"not JSON", "{not json"},
        {"not an object", "[1,2]"},
        {"a service twice", R"({"Vorn Hub":{"a":"1"},"Vorn Hub":{"b":"2"}})"},
        {"an account twice", R"({"Vorn Hub":{"a":"secret-one","a":"secret-two"}})"},
        {"a secret that is no text", R"({"Vorn Hub":{"a":5}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = home() / "credentials.json";
        write_file(file, c.content);
        auto store = shared::platform::open_file_store(file);
        auto read = store->read("Vorn Hub", "a");
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().chain().find("secret-"), std::string::npos);
        EXPECT_FALSE(store->write("Vorn Hub", "a", "new-secret"));
        EXPECT_FALSE(store->remove("Vorn Hub", "a"));
        EXPECT_EQ(read_file(file), c.content);
    }
    // A directory where the file should be: an error, not "no item".
    const fs::path dir = home() / "dir.json";
    fs::create_directories(dir);
    EXPECT_FALSE(shared::platform::open_file_store(dir)->read("Vorn Hub", "a"));
}

// The store keeps what it last read or wrote and does not open the file again for it,
// yet a file that something else changed since is read again, so a write never brings
// back what that file no longer holds.
TEST_F(CredentialStoreTest, FileStoreSeesAFileChangedBehindItsBack) {
    const fs::path file = home() / "credentials.json";
    const auto rewrite_in_place = [&](const std::string& text) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    };
    // As long as what the store wrote, so only the file's identity tells them apart.
    const std::string same_size = R"({"Vorn Hub":{"a":"secret-2","b":"keep","e":"them"}})";
    const std::string other_size = R"({"Vorn Hub":{"a":"secret-22","e":"them"}})";
    struct Case {
        const char* name;
        std::optional<std::string> text;  // the file after the change; none: removed
        std::function<void(const std::optional<std::string>&)> change;
    };
    const Case cases[] = {
        {"replaced by a rename", same_size,
         [&](const auto& text) {
             write_file(home() / "other.json", *text);
             fs::rename(home() / "other.json", file);
         }},
        {"rewritten in place, another size", other_size,
         [&](const auto& text) { rewrite_in_place(*text); }},
        {"rewritten in place, same size, a later time", same_size,
         [&](const auto& text) {
             const auto before = fs::last_write_time(file);
             rewrite_in_place(*text);
             fs::last_write_time(file, before + std::chrono::seconds(1));
         }},
        {"removed", std::nullopt, [&](const auto&) { fs::remove(file); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(file, R"({"Vorn Hub":{"a":"secret-1","b":"keep"}})");
        auto store = shared::platform::open_file_store(file);
        ASSERT_EQ(store->read("Vorn Hub", "a").value(), "secret-1");
        ASSERT_TRUE(store->write("Vorn Hub", "c", "mine"));
        ASSERT_EQ(read_file(file).size(), same_size.size());
        {
            test_support::FileUse use(file);
            EXPECT_EQ(store->read("Vorn Hub", "c").value(), "mine");
            EXPECT_EQ(use.opens(), 0);
        }

        c.change(c.text);
        nlohmann::json expected = nlohmann::json::parse(c.text.value_or("{}"));
        const auto a = store->read("Vorn Hub", "a");
        ASSERT_TRUE(a) << a.error().chain();
        EXPECT_EQ(*a,
                  c.text ? std::optional<std::string>(expected["Vorn Hub"]["a"]) : std::nullopt);
        EXPECT_FALSE(store->read("Vorn Hub", "c").value());
        ASSERT_TRUE(store->write("Vorn Hub", "d", "new"));
        expected["Vorn Hub"]["d"] = "new";
        EXPECT_EQ(nlohmann::json::parse(read_file(file)), expected);
    }

    // Changed into something it cannot use: every operation fails and the file stays.
    write_file(file, R"({"Vorn Hub":{"a":"secret-1"}})");
    auto store = shared::platform::open_file_store(file);
    ASSERT_TRUE(store->write("Vorn Hub", "b", "mine"));
    rewrite_in_place("{not json");
    EXPECT_FALSE(store->read("Vorn Hub", "a"));
    EXPECT_FALSE(store->write("Vorn Hub", "c", "new"));
    EXPECT_EQ(read_file(file), "{not json");
}

// The file is exactly what the JSON library's compact form of the items is, for texts
// of every kind: quotes and backslashes, control characters, other scripts, bytes that
// are no UTF-8.
TEST_F(CredentialStoreTest, FileStoreWritesTheCompactFormOfItsItems) {
    const std::string texts[] = {
        "",
        "plain-token.0123456789",
        R"({"access_token":"a\"b","refresh_token":null})",
        "back\\slash/and/slashes",
        std::string("nul\0and\x01\x1f", 9),
        "line\nbreak\ttab\r\b\f",
        "del\x7f",
        "Игрок юникод",
        "bad \xff\xfe utf-8 \xc3",
    };
    const fs::path file = home() / "credentials.json";
    auto store = shared::platform::open_file_store(file);
    shared::json::Out expected = shared::json::Out::object();
    std::map<std::string, std::string> items;
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        const std::string account = texts[i] + "#" + std::to_string(i);
        ASSERT_TRUE(store->write("Vorn Hub", account, texts[(i + 1) % std::size(texts)]));
        items[account] = texts[(i + 1) % std::size(texts)];
    }
    ASSERT_TRUE(store->write("Other \"service\"", "x", "y"));
    expected["Other \"service\""]["x"] = "y";
    for (const auto& [account, secret] : items) expected["Vorn Hub"][account] = secret;
    EXPECT_EQ(read_file(file), shared::json::dump_compact(expected));
}

TEST_F(CredentialStoreTest, WithoutASessionBusTheDefaultIsTheFileStoreWithOneWarning) {
    net_test::LogCapture logs("shared::platform::credential_store");
    const fs::path file = home() / "credentials.json";
    auto store = shared::platform::open_default_store(file);
    EXPECT_EQ(store->kind(), "file");
    ASSERT_TRUE(store->write("Vorn Hub", "a", "a-secret"));
    EXPECT_TRUE(fs::exists(file));
    (void)shared::platform::open_default_store(file);

    const auto warnings = logs.texts(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("stored in the file"), std::string::npos);
    EXPECT_NE(warnings[0].find(file.string()), std::string::npos);
}

#if !defined(__APPLE__)
// The real Secret Service: a private bus with an unlocked gnome-keyring. When the
// daemons cannot be started this fails; it never passes without having run.
TEST_F(CredentialStoreTest, SecretServiceStoreOnAPrivateKeyring) {
    auto keyring = test_support::SessionKeyring::start(runtime_dir() / "keyring-test");
    ASSERT_TRUE(keyring) << "could not start a private keyring: " << keyring.error().chain();

    auto store = shared::platform::open_secret_service_store();
    ASSERT_TRUE(store) << store.error().chain();
    EXPECT_EQ((*store)->kind(), "secret service");
    exercise_store(**store);

    // With a keyring answering, the default store is the keyring and no file is made.
    const fs::path file = home() / "credentials.json";
    auto chosen = shared::platform::open_default_store(file);
    EXPECT_EQ(chosen->kind(), "secret service");
    EXPECT_EQ(chosen->read("Vorn Hub", "[\"offline\",\"Steve\"]").value(), "other-secret");
    EXPECT_FALSE(fs::exists(file));
}

// A bus on which nobody provides the Secret Service (a CI machine, a server): the
// file store, without waiting for anything.
TEST_F(CredentialStoreTest, ABusWithoutAKeyringFallsBackToTheFile) {
    auto bus = test_support::SessionKeyring::start(runtime_dir() / "bus-only", false);
    ASSERT_TRUE(bus) << "could not start a private bus: " << bus.error().chain();
    EXPECT_FALSE(shared::platform::open_secret_service_store());
    auto store = shared::platform::open_default_store(home() / "credentials.json");
    EXPECT_EQ(store->kind(), "file");
}
#endif

TEST_F(CredentialStoreTest, SecretServiceIsRefusedWithoutASessionBus) {
    auto store = shared::platform::open_secret_service_store();
    ASSERT_FALSE(store);
}

}  // namespace
