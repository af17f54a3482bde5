// The files read at start-up: whatever stands in their place, reading them never
// waits, and anything but a regular file is refused with an error that says so.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "instance_test_support.hpp"
#include "launcher/auth/auth_storage.hpp"
#include "shared/base/file_io.hpp"
#include "shared/paths/paths.hpp"
#include "shared/platform/credential_store.hpp"
#include "shared/version/version_metadata.hpp"
#include "support/memory_credential_store.hpp"

namespace {

namespace fs = std::filesystem;
using instance_test::InstanceStoreTest;

// A FIFO with no writer blocks a plain open for reading forever; a link may lead
// anywhere; a directory is no file.
const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> STAND_INS = {
    {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    {"a link to a regular file",
     [](const fs::path& p) {
         test_support::write_file(p.string() + ".target", "{}");
         fs::create_symlink(p.string() + ".target", p);
     }},
    {"a directory", [](const fs::path& p) { fs::create_directory(p); }},
};

class StartupFiles : public InstanceStoreTest {
  protected:
    void plant(const fs::path& p, const std::function<void(const fs::path&)>& make) {
        fs::create_directories(p.parent_path());
        std::error_code ec;
        fs::remove_all(p, ec);
        fs::remove(p.string() + ".target", ec);
        make(p);
    }
};

TEST_F(StartupFiles, ReadingARegularFileNeverWaitsAndRefusesTheRest) {
    const fs::path p = home() / "file.json";
    test_support::write_file(p, "content");
    EXPECT_EQ(shared::files::read_regular_file(p).value(), "content");
    for (const auto& [what, make] : STAND_INS) {
        SCOPED_TRACE(what);
        plant(p, make);
        auto text = shared::files::read_regular_file(p);
        ASSERT_FALSE(text);
        EXPECT_TRUE(shared::is_io_error(text.error(), std::errc::invalid_argument) ||
                    shared::is_io_error(text.error(), std::errc::is_a_directory))
            << text.error().chain();
    }
    auto missing = shared::files::read_regular_file(home() / "missing.json");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(shared::is_io_error(missing.error(), std::errc::no_such_file_or_directory));
}

TEST_F(StartupFiles, EveryStartUpFileRefusesAStandIn) {
    for (const auto& [what, make] : STAND_INS) {
        SCOPED_TRACE(what);
        // An instance whose meta.json is not a file is skipped, the others load.
        put_meta("Good", instance_test::record(instance_test::version("1.20")));
        plant(meta("Odd"), make);
        EXPECT_EQ(instance_test::names_of(load().instances), std::vector<std::string>{"1.20"});

        // The accounts start empty; the credential file answers with an error.
        plant(data_dir() / "auth_data.json", make);
        auto store = std::make_shared<test_support::MemoryCredentialStore>();
        auto accounts = launcher::auth::AuthStorage::load(config(), store);
        ASSERT_TRUE(accounts);
        EXPECT_TRUE(accounts->get_all_entries().empty());
        plant(data_dir() / "credentials.json", make);
        EXPECT_FALSE(shared::platform::open_file_store(data_dir() / "credentials.json")
                         ->read("Vorn Hub", "a"));

        const fs::path versions = data_dir() / "versions";
        plant(shared::paths::get_metadata_path(versions, "1.20").value(), make);
        EXPECT_FALSE(
            shared::version::version_metadata::VersionMetadata::read_local(versions, "1.20"));
    }
}

}  // namespace
