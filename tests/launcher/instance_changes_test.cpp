// Saving, adding, marking and deleting instances.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <sys/stat.h>

#include "instance_test_support.hpp"
#include "shared/base/file_io.hpp"
#include "shared/base/files_tree.hpp"
#include "shared/base/names.hpp"

using namespace instance_test;
using launcher::version::instance_storage::RenameFn;
using launcher::version::instance_storage::TRASH_DIR_NAME;
using launcher::version::instance_storage::write_local_instance;
using shared::version::extra_version_metadata::OfflineAuthBackend;
using test_support::read_file;
using test_support::write_file;

namespace {

const std::string MANIFEST = "https://example.org/manifest.json";

// The background removal ends when it ends; the bound only stops a hung test.
bool gone_eventually(const fs::path& p) {
    // The steady clock does not jump when the system time is changed, so the limit holds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link still counts as present. An
    // error other than "not found" gives another type, and the wait goes on until the limit.
    while (fs::symlink_status(p, ec).type() != fs::file_type::not_found) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

// Tests fill store_.instances directly or through the store's methods, then compare the store in
// memory with the files under the instances directory. Each test gets a new fixture, so store_
// starts empty.
class InstanceChangesTest : public InstanceStoreTest {
  protected:
    InstanceStorage store_;

    // safe_save reports success even when single records could not be written; those failures show
    // up in the log. A failed assertion here leaves this helper and not the calling test.
    void save() { ASSERT_TRUE(store_.safe_save(config())); }
    std::string saved(const std::string& name) { return read_file(meta(name)); }
};

TEST_F(InstanceChangesTest, EmptySaveWritesNothing) {
    save();
    // tree() lists directories with a trailing slash, so this entry is the directory itself.
    EXPECT_TRUE(tree(launcher_dir()).count("instances/"));
    EXPECT_TRUE(tree(instances_dir()).empty());
}

TEST_F(InstanceChangesTest, SaveReplacesEveryFileWholeAndKeepsGoingPastFailures) {
    // The two records that cannot be written stand between two that can. If saving stopped at the
    // first failure, the last record would have no file.
    store_.instances = {record(version("A")), record(version("x", "..")),
                        record(version("Blocked")), record(version("C", "Сборка"))};
    // The old text is long so that overwriting without cutting the file would leave a tail behind
    // the new record, and the comparison below would fail.
    write_file(meta("A"),
               "old content that is longer than the new one ........................"
               "....................................................................."
               "....................................................................."
               ".....................................................................");
    fs::create_directories(meta("Blocked"));  // a directory where the file should be
    net_test::LogCapture log(TARGET);
    save();
    EXPECT_EQ(saved("A"), write_local_instance(store_.instances[0]));
    EXPECT_EQ(saved("Сборка"), write_local_instance(store_.instances[3]));
    const auto errors = log.texts(spdlog::level::err);
    // One error for each record that failed, in the order of the records, although save() itself
    // succeeded.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_TRUE(errors[0].starts_with("Failed to save instance meta for ..: ")) << errors[0];
    EXPECT_TRUE(errors[1].starts_with("Failed to save instance meta for Blocked: ")) << errors[1];
    // No temporary files are left, and nothing was made for "..".
    EXPECT_EQ(tree(instances_dir()),
              (std::set<std::string>{"A/", "A/meta.json", "Blocked/", "Blocked/meta.json/",
                                     "Сборка/", "Сборка/meta.json"}));
    // Joining ".." to the instances directory leads to the launcher directory, so a stray
    // meta.json would turn up there.
    EXPECT_EQ(tree(launcher_dir()).count("meta.json"), 0u);
}

TEST_F(InstanceChangesTest, TheFirstRecordOfANameIsTheOneWritten) {
    // A result that depended on timing could be right once by luck; twenty rounds make that
    // unlikely.
    for (int round = 0; round < 20; ++round) {
        store_.instances = {record(version("one", "Same"), InstanceStatus::UpToDate),
                            record(version("two", "Other")),
                            record(version("three", "Same"), InstanceStatus::Outdated)};
        save();
        // Both "Same" records map to one meta.json. Record 0 (id "one", UpToDate) wins over record
        // 2 (id "three", Outdated), so three records in memory come back as two.
        EXPECT_EQ(saved("Same"), write_local_instance(store_.instances[0]));
        EXPECT_EQ(load().instances,
                  (std::vector<LocalInstance>{store_.instances[0], store_.instances[1]}));
    }
}

TEST_F(InstanceChangesTest, ManyRecordsAreWrittenAtOnce) {
    for (int i = 0; i < 300; ++i)
        store_.instances.push_back(record(version(fmt::format("v{}", i))));
    save();
    InstanceStorage back = load();
    // Loading follows the directory listing, not the order of saving, so both sides are sorted by
    // id. The order is textual ("v10" before "v2"), which does no harm because both sides use it.
    std::sort(back.instances.begin(), back.instances.end(),
              [](const auto& a, const auto& b) { return a.version_info.id < b.version_info.id; });
    auto expected = store_.instances;
    std::sort(expected.begin(), expected.end(),
              [](const auto& a, const auto& b) { return a.version_info.id < b.version_info.id; });
    EXPECT_EQ(back.instances, expected);
}

TEST_F(InstanceChangesTest, AddLocalAndPackwiz) {
    ASSERT_TRUE(store_.add_local_instance(version("1.20.1", "P"), config()));
    ASSERT_TRUE(store_.add_local_instance(version("1.21", "Q"), config()));
    ASSERT_TRUE(store_.add_local_instance(version("1.19", "P"), config()));
    // Adding a local instance appends without replacing a record of the same name, so "P" is now
    // there twice. Its file still holds the first one, 1.20.1, by the same rule that saving
    // follows.
    EXPECT_EQ(names_of(store_.instances), (std::vector<std::string>{"P", "Q", "P"}));
    EXPECT_EQ(store_.instances[2], record(version("1.19", "P")));
    EXPECT_EQ(saved("P"), write_local_instance(store_.instances[0]));

    // Adding a packwiz instance does replace: both "P" records go, and the new one is put at the
    // end. That leaves "Q" first, and the file of "P" now holds the packwiz record.
    ASSERT_TRUE(store_.add_packwiz_instance(version("forge", "P"), "https://example.org/pack.toml",
                                            "idx", AuthBackend{OfflineAuthBackend{}}, "4G",
                                            config()));
    LocalInstance expected = packwiz(version("forge", "P"), "https://example.org/pack.toml", "idx");
    expected.packwiz_auth_backend = AuthBackend{OfflineAuthBackend{}};
    expected.packwiz_recommended_xmx = "4G";
    EXPECT_EQ(store_.instances,
              (std::vector<LocalInstance>{record(version("1.21", "Q")), expected}));
    EXPECT_EQ(saved("P"), write_local_instance(expected));
}

// "Foo" and "foo" are one directory on macOS's volumes: the second record would share
// the first one's meta.json and game files, and be gone at the next load.
TEST_F(InstanceChangesTest, ANameInOtherLetterCaseIsRefusedAndChangesNothing) {
    store_.instances = {record(version("1.20.1", "Foo"), InstanceStatus::UpToDate),
                        record(version("1.20.1", "Сборка"))};
    // The manifest offers "FOO", so marking it as downloaded has an entry to work from and must be
    // refused because of the stored "Foo". "Fresh" clashes with nothing and serves the accepted
    // case further down.
    store_.set_remote_manifest({version("1.21", "FOO"), version("1.21", "Fresh")}, MANIFEST);
    save();
    // Both snapshots are taken after the save, so memory and disk agree when the refused calls
    // begin.
    const auto before = store_.instances;
    const auto disk = tree(instances_dir());
    // Expects a NameTaken error carrying the name asked for and the stored spelling it clashes
    // with, and no change in memory or on disk. A failed ASSERT leaves the lambda, not the test.
    const auto refused = [&](const shared::Status& s, const std::string& name,
                             const std::string& taken) {
        ASSERT_FALSE(s) << name;
        const auto* t = s.error().get_if<shared::names::NameTaken>();
        ASSERT_NE(t, nullptr) << s.error().debug();
        EXPECT_EQ(t->name, name);
        EXPECT_EQ(t->taken, taken);
        EXPECT_EQ(store_.instances, before) << name;
        EXPECT_EQ(tree(instances_dir()), disk) << name;
    };
    refused(store_.add_local_instance(version("1.21", "foo"), config()), "foo", "Foo");
    // The comparison folds case beyond ASCII: Cyrillic letters that differ in case clash too.
    refused(store_.add_local_instance(version("1.21", "сБОРКА"), config()), "сБОРКА", "Сборка");
    refused(store_.add_packwiz_instance(version("pw", "FOO"), "https://example.org/pack.toml",
                                        "idx", std::nullopt, std::nullopt, config()),
            "FOO", "Foo");
    refused(store_.mark_downloaded("FOO", config()), "FOO", "Foo");
    EXPECT_EQ(load().instances, before);

    // Other names, and the same name again, are the store's as before.
    EXPECT_TRUE(store_.check_new_name("Foo"));
    // The check refuses a different spelling of a stored name, not the identical name, which the
    // store accepts as a further record.
    EXPECT_TRUE(store_.check_new_name("Fresh"));
    // "Fresh" has no stored record yet. Marking it as downloaded creates one from the manifest
    // entry.
    ASSERT_TRUE(store_.mark_downloaded("Fresh", config()));
    ASSERT_TRUE(store_.add_local_instance(version("1.21", "Foo"), config()));
    // "Fresh" was appended by mark_downloaded and the second "Foo" by add_local_instance, so the
    // two stand at the end in the order of the calls.
    EXPECT_EQ(names_of(store_.instances),
              (std::vector<std::string>{"Foo", "Сборка", "Fresh", "Foo"}));
}

TEST_F(InstanceChangesTest, MarkDownloaded) {
    const LocalInstance pw = packwiz(version("pw", "Pack"), "https://example.org/pack.toml", "h");
    const VersionInfo remote_m = version("m-new", "M");
    struct Case {
        const char* what;
        std::string name;
        // When false, the store has no remote list and mark_downloaded can work from the stored
        // records alone.
        bool manifest_set;
        std::vector<LocalInstance> expected;
    };
    // The store each case starts from.
    const std::vector<LocalInstance> start = {
        record(version("m-old", "M"), InstanceStatus::Outdated, "https://old.example/m.json"),
        record(version("pw-plain", "Pack")),  // passed over by the packwiz walk
        pw,
        record(version("l", "Local")),
        record(version("m-local", "M")),
        record(version("l2", "Local")),
    };
    // Positions in start: "M" is at 0 and 4, "Pack" at 1 (plain) and 2 (packwiz), "Local" at 3 and
    // 5. The copies below differ from their originals in status alone.
    LocalInstance pw_up = pw;
    pw_up.status = InstanceStatus::UpToDate;
    LocalInstance local_up = start[3];
    local_up.status = InstanceStatus::UpToDate;
    LocalInstance m_up = start[0];
    m_up.status = InstanceStatus::UpToDate;
    // The cases follow the order of choice: a packwiz record of the name comes first, then an
    // entry in the manifest, then the first stored record. With the manifest set, "M" loses the
    // records at 0 and 4 and gains one at the end, with the entry's data, the manifest's URL and
    // UpToDate. "Pack" is listed there too, yet its packwiz record keeps its place and data.
    const std::vector<Case> cases = {
        {"packwiz: status only, also when the manifest lists it",
         "Pack",
         true,
         {start[0], start[1], pw_up, start[3], start[4], start[5]}},
        {"manifest entry replaces every record of the name, at the end",
         "M",
         true,
         {start[1], pw, start[3], start[5], record(remote_m, InstanceStatus::UpToDate, MANIFEST)}},
        {"no manifest: first record of the name",
         "M",
         false,
         {m_up, start[1], pw, start[3], start[4], start[5]}},
        {"not in the manifest: first record of the name",
         "Local",
         true,
         {start[0], start[1], pw, local_up, start[4], start[5]}},
    };
    for (const Case& c : cases) {
        // Assigning a new store also drops the remote list of the case before, which the case
        // without a manifest depends on.
        store_ = {};
        store_.instances = start;
        if (c.manifest_set)
            store_.set_remote_manifest({version("pw", "Pack"), remote_m, version("x", "X")},
                                       MANIFEST);
        ASSERT_TRUE(store_.mark_downloaded(c.name, config())) << c.what;
        EXPECT_EQ(store_.instances, c.expected) << c.what;
        // The file holds the first record of the name, which need not be the one that was marked.
        // For "Pack" that is the plain record at position 1, although the packwiz record after it
        // got the new status.
        const LocalInstance& first =
            *std::find_if(c.expected.begin(), c.expected.end(),
                          [&](const LocalInstance& r) { return r.get_name() == c.name; });
        EXPECT_EQ(saved(c.name), write_local_instance(first)) << c.what;
    }
}

TEST_F(InstanceChangesTest, MarkDownloadedForAnUnknownNameOnlyWarns) {
    // The record is in memory and has no file. Since a save would create A/meta.json, the empty
    // tree at the end shows that none took place.
    store_.instances = {record(version("A"))};
    net_test::LogCapture log(TARGET);
    ASSERT_TRUE(store_.mark_downloaded("B", config()));
    EXPECT_EQ(log.texts(spdlog::level::warn),
              std::vector<std::string>{"Tried to mark non-existent version as downloaded: B"});
    EXPECT_TRUE(tree(instances_dir()).empty());  // nothing saved
}

// ---- Deleting ---------------------------------------------------------------

TEST_F(InstanceChangesTest, DeleteOfAnUnknownNameChangesNothing) {
    // As above, "A" has no file, so the empty tree shows that deleting an unknown name does not
    // save. The call still reports success and logs nothing.
    store_.instances = {record(version("A"))};
    net_test::LogCapture log(TARGET);
    ASSERT_TRUE(store_.delete_instance("B", config()));
    EXPECT_EQ(names_of(store_.instances), std::vector<std::string>{"A"});
    EXPECT_TRUE(tree(instances_dir()).empty());
    EXPECT_TRUE(log.records().empty());
}

TEST_F(InstanceChangesTest, DeletedInstanceGoesToTheNextFreeTemporaryNameAndNeverComesBack) {
    // The outcome must be the same for both statuses: an outdated instance has files to remove
    // just like a current one.
    for (InstanceStatus status : {InstanceStatus::UpToDate, InstanceStatus::Outdated}) {
        store_ = {};
        ASSERT_TRUE(store_.add_local_instance(version("N"), config()));
        ASSERT_TRUE(store_.add_local_instance(version("Keep"), config()));
        // Position 0 is the first "N", whose data the shared meta.json holds. The second "N" added
        // next checks that deletion drops every record of the name.
        store_.instances[0].status = status;
        ASSERT_TRUE(store_.add_local_instance(version("N"), config()));  // a second record
        write_file(instances_dir() / "N" / "minecraft" / "saves" / "level.dat", "world");
        // N_0 is taken by a directory and N_1 by a file, so the next free name is N_2. That one is
        // cleared here because the loop runs twice in the same temporary directory.
        fs::create_directories(temp_root() / "N_0");
        write_file(temp_root() / "N_1", "taken by a file");
        fs::remove_all(temp_root() / "N_2");

        net_test::LogCapture log(TARGET);
        ASSERT_TRUE(store_.delete_instance("N", config()));
        EXPECT_EQ(names_of(store_.instances), std::vector<std::string>{"Keep"});
        // Checked without waiting: the directory has left the instances directory by the time
        // delete_instance returns. Removing the moved copy happens in the background, which is why
        // N_2 is polled.
        EXPECT_FALSE(fs::exists(instances_dir() / "N"));
        EXPECT_TRUE(gone_eventually(temp_root() / "N_2"));
        // What already stood under a taken name is left alone.
        EXPECT_TRUE(fs::exists(temp_root() / "N_0"));
        // A meta.json left in place would bring "N" back here, since loading goes by the files and
        // not by the store in memory.
        EXPECT_EQ(names_of(load().instances), std::vector<std::string>{"Keep"});
        EXPECT_TRUE(log.records().empty());
    }
}

TEST_F(InstanceChangesTest, DeleteOfANameThatIsNoPathComponentMovesNothing) {
    // instances/.. is the launcher directory itself, so treating this name as a path would move
    // away everything the launcher keeps.
    store_.instances = {record(version("x", "..")), record(version("Keep"))};
    write_file(launcher_dir() / "config.json", "{}");
    const auto before = tree(launcher_dir());
    net_test::LogCapture log(TARGET);
    ASSERT_TRUE(store_.delete_instance("..", config()));
    EXPECT_EQ(names_of(store_.instances), std::vector<std::string>{"Keep"});
    // The ".." record did exist, so the deletion goes on to save the rest, and "Keep" gets its
    // first file. Those two new entries are taken out of the listing before it is compared.
    EXPECT_TRUE(fs::exists(meta("Keep")));
    auto after = tree(launcher_dir());
    after.erase("instances/Keep/");
    after.erase("instances/Keep/meta.json");
    EXPECT_EQ(after, before);
    EXPECT_TRUE(tree(temp_root()).empty());
    EXPECT_TRUE(log.records().empty());
}

TEST_F(InstanceChangesTest, RemovalNeverFollowsLinksOutOfTheInstance) {
    test_support::TempDir outside;
    write_file(outside.path() / "precious.txt", "keep");
    write_file(outside.path() / "sub" / "deep.txt", "keep");
    ASSERT_TRUE(store_.add_local_instance(version("N"), config()));
    store_.instances[0].status = InstanceStatus::UpToDate;
    const fs::path game = instances_dir() / "N" / "minecraft";
    write_file(game / "mods" / "a.jar", "jar");
    // One link to a directory and one to a file, at different depths. Removal has to unlink them
    // and not walk into the first or delete the target of the second.
    fs::create_directory_symlink(outside.path(), game / "linked_dir");
    fs::create_symlink(outside.path() / "precious.txt", game / "mods" / "linked_file");

    ASSERT_TRUE(store_.delete_instance("N", config()));
    EXPECT_TRUE(gone_eventually(temp_root() / "N_0"));
    // Compared after the wait, when the removal has finished; an earlier look could miss damage
    // still to come.
    EXPECT_EQ(tree(outside.path()),
              (std::set<std::string>{"precious.txt", "sub/", "sub/deep.txt"}));

    // The same when the instance directory itself is a link.
    test_support::TempDir elsewhere;
    // The record lies in the link's target. Loading reads through the link, so "L" is an ordinary
    // instance to the store.
    write_file(elsewhere.path() / "meta.json", write_local_instance(record(version("L"))));
    fs::create_directory_symlink(elsewhere.path(), instances_dir() / "L");
    store_ = load();
    // "N" was deleted above, so "L" is the one record loaded and stands at position 0.
    store_.instances[0].status = InstanceStatus::UpToDate;
    ASSERT_TRUE(store_.delete_instance("L", config()));
    // The link itself is renamed to L_0 and then removed. The wait looks at the link, not at its
    // target, which still exists afterwards.
    EXPECT_TRUE(gone_eventually(temp_root() / "L_0"));
    EXPECT_TRUE(fs::exists(elsewhere.path() / "meta.json"));
    EXPECT_FALSE(fs::exists(instances_dir() / "L"));
}

// ---- Deleting across volumes --------------------------------------------------

class CrossVolumeTest : public InstanceChangesTest {
  protected:
    // The base class sets up the directories first. Each test then starts with one instance "N"
    // that has a meta.json and a game file.
    void SetUp() override {
        InstanceChangesTest::SetUp();
        ASSERT_TRUE(store_.add_local_instance(version("N"), config()));
        store_.instances[0].status = InstanceStatus::UpToDate;
        write_file(instances_dir() / "N" / "minecraft" / "options.txt", "x");
    }
    // The trash lies inside the launcher directory, as the instances do, so a rename into it can
    // work when the temporary directory is on another volume.
    fs::path trash() const { return launcher_dir() / std::string(TRASH_DIR_NAME); }
};

// /dev/shm is a tmpfs on most Linux machines: a rename into it crosses volumes.
TEST_F(CrossVolumeTest, TemporaryDirectoryOnAnotherVolumeUsesTheTrash) {
    // st_dev identifies the volume. Equal values mean that a rename would not cross one, so the
    // test has nothing to show and is skipped.
    struct stat shm {
    }, home_st{};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(home().c_str(), &home_st) != 0 ||
        shm.st_dev == home_st.st_dev)
        GTEST_SKIP() << "no second volume here; the seam tests below cover the same path";
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/dev/shm/vorn-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path other_tmp = tmpl;
    ::setenv("TMPDIR", tmpl, 1);

    net_test::LogCapture log(TARGET);
    ASSERT_TRUE(store_.delete_instance("N", config()));
    EXPECT_FALSE(fs::exists(instances_dir() / "N"));
    // Nothing was in the trash before, so the directory gets the first number, N_0.
    EXPECT_TRUE(gone_eventually(trash() / "N_0"));
    // The failed first attempt leaves nothing behind on the other volume.
    EXPECT_TRUE(tree(other_tmp / "vorn_hub").empty());
    EXPECT_TRUE(load().instances.empty());
    // A temporary directory on another volume is an expected setup, so falling back to the trash
    // is no error.
    EXPECT_TRUE(log.texts(spdlog::level::err).empty());
    fs::remove_all(other_tmp);
}

TEST_F(CrossVolumeTest, SeamCrossDeviceGoesToTheTrash) {
    std::vector<fs::path> tried;
    // Notes every target, refuses those in the temporary directory as if they were on another
    // volume and does a real rename for the rest. This gives the fallback on a machine with one
    // volume.
    const RenameFn rename = [&](const fs::path& from, const fs::path& to) -> std::error_code {
        tried.push_back(to);
        if (to.parent_path() == temp_root())
            return std::make_error_code(std::errc::cross_device_link);
        return shared::files::rename_no_replace(from, to);
    };
    fs::create_directories(trash() / "N_0");  // left by an earlier deletion
    net_test::LogCapture log(TARGET);
    // This static function deals with the files alone; store_ still holds its record of "N".
    ASSERT_TRUE(InstanceStorage::remove_instance_files(launcher_dir(), "N", rename));
    // One attempt in the temporary directory, then the trash at once: trying N_1 there could not
    // help across volumes. In the trash N_0 is taken, so the number goes up to 1.
    EXPECT_EQ(tried, (std::vector<fs::path>{temp_root() / "N_0", trash() / "N_1"}));
    EXPECT_FALSE(fs::exists(instances_dir() / "N"));
    EXPECT_TRUE(gone_eventually(trash() / "N_1"));
    EXPECT_TRUE(log.records().empty());
}

TEST_F(CrossVolumeTest, WhenNothingCanMoveTheRecordStillCannotReload) {
    // Both places refuse: the temporary one, known by its directory name, with a cross-volume
    // error and the trash with an I/O error.
    const RenameFn rename = [](const fs::path&, const fs::path& to) -> std::error_code {
        if (to.parent_path().filename() == "vorn_hub")
            return std::make_error_code(std::errc::cross_device_link);
        return std::make_error_code(std::errc::io_error);
    };
    net_test::LogCapture log(TARGET);
    ASSERT_TRUE(InstanceStorage::remove_instance_files(launcher_dir(), "N", rename));
    const auto errors = log.texts(spdlog::level::err);
    // The single error belongs to the trash. The cross-volume refusal before it is not logged.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Error moving instance directory:\n")) << errors[0];
    // With no move possible, the directory is still gone when the call returns, and no wait is
    // needed. So the instance cannot come back at the next load.
    EXPECT_FALSE(fs::exists(instances_dir() / "N"));
    EXPECT_TRUE(load().instances.empty());
}

TEST_F(CrossVolumeTest, OtherMoveFailureIsLoggedAndTheTrashStillTakesIt) {
    // The temporary directory refuses for lack of permission, while a move into the trash is a
    // real rename.
    const RenameFn rename = [](const fs::path& from, const fs::path& to) -> std::error_code {
        if (to.parent_path().filename() == "vorn_hub")
            return std::make_error_code(std::errc::permission_denied);
        return shared::files::rename_no_replace(from, to);
    };
    net_test::LogCapture log(TARGET);
    ASSERT_TRUE(InstanceStorage::remove_instance_files(launcher_dir(), "N", rename));
    const auto errors = log.texts(spdlog::level::err);
    // Unlike a cross-volume refusal, this failure is logged, but it does not stop the attempt in
    // the trash.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Error moving instance directory:\n")) << errors[0];
    EXPECT_TRUE(gone_eventually(trash() / "N_0"));
    EXPECT_FALSE(fs::exists(instances_dir() / "N"));
}

TEST_F(InstanceChangesTest, AReaderNeverSeesAHalfWrittenFile) {
    // Two thousand parent entries make the file large, so that a write in place would take long
    // enough for the reader to catch it half done.
    VersionInfo big = version("big");
    for (int i = 0; i < 2000; ++i)
        big.inherits_from.push_back({fmt::format("p{}", i), "https://example.org/p.json", "ab"});
    store_.instances = {record(big)};
    save();
    // The reader thread and the test share these, so they are atomic. The first save happens
    // before the thread starts, so a missing file counts as torn as well.
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, torn{0};
    std::thread reader([&] {
        while (!done) {
            auto text = shared::files::read_whole_file(meta("big"));
            // Between the two saves the file is always one whole record.
            if (!text || !launcher::version::instance_storage::parse_local_instance(*text)) ++torn;
            ++reads;
        }
    });
    for (int round = 0; round < 30; ++round) {
        // The status alternates (Outdated in round 0, UpToDate in round 1), so neighbouring rounds
        // write different content.
        store_.instances[0].status =
            round % 2 ? InstanceStatus::UpToDate : InstanceStatus::Outdated;
        // A failure inside save() returns to this loop, so the test still gets to the join below.
        save();
    }
    // Must come before the join: the reader loops until it sees the flag, and join would otherwise
    // wait without end.
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
}

TEST_F(InstanceChangesTest, DeleteWhenSomethingElseStandsAtTheInstancePath) {
    store_.instances = {record(version("N"), InstanceStatus::UpToDate), record(version("Keep"))};
    // A plain file stands where the directory of "N" would be. The record is dropped and the call
    // succeeds, but the file is not the launcher's to remove: it stays, and one error is logged.
    write_file(instances_dir() / "N", "a file, not an instance directory");
    net_test::LogCapture log(TARGET);
    ASSERT_TRUE(store_.delete_instance("N", config()));
    EXPECT_EQ(names_of(store_.instances), std::vector<std::string>{"Keep"});
    EXPECT_EQ(read_file(instances_dir() / "N"), "a file, not an instance directory");
    EXPECT_EQ(log.texts(spdlog::level::err).size(), 1u);
}
