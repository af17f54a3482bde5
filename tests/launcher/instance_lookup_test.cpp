// Which record the launcher shows for a name, and the names the selector offers.
#include <gtest/gtest.h>

#include "instance_test_support.hpp"

using namespace instance_test;
using launcher::version::instance_storage::InstanceNames;

namespace {

const std::string LOOKUP_MANIFEST = "https://example.org/manifest.json";
const std::string OTHER = "https://other.example/manifest.json";

// The id is derived from the name, so two entries of one name can differ in sha1 alone. That is
// how the tests below make an entry "changed".
VersionInfo entry(std::string name, std::string sha1 = "0123") {
    return version(name + "-id", name, std::move(sha1));
}

// The answer expected when the manifest decides: the entry's own data, the manifest's URL and a
// status worked out by comparison.
LocalInstance from_remote(VersionInfo v, InstanceStatus status) {
    return record(std::move(v), status, LOOKUP_MANIFEST);
}

}  // namespace

TEST(InstanceLookupTest, RulesInOrder) {
    // Its sha1 "old" differs from the manifest's "new", yet the packwiz record is expected back
    // untouched.
    const LocalInstance pw = packwiz(entry("Pack", "old"), "https://example.org/pack.toml", "h");
    const LocalInstance other = record(entry("Other"), InstanceStatus::UpToDate, OTHER);
    // The stored status is wrong on purpose: the data equals the entry, so the answer has to be
    // UpToDate.
    const LocalInstance same_up = record(entry("Same"), InstanceStatus::Outdated, LOOKUP_MANIFEST);
    const LocalInstance stale =
        record(entry("Stale", "old"), InstanceStatus::UpToDate, LOOKUP_MANIFEST);
    // These two records have no manifest URL and are compared with the current manifest like its
    // own. "Created" differs in sha1 and becomes Outdated; "CreatedEq" matches and becomes
    // UpToDate although Missing was stored.
    const LocalInstance created = record(entry("Created"), InstanceStatus::UpToDate);
    const LocalInstance created_eq = record(entry("CreatedEq"), InstanceStatus::Missing);
    const LocalInstance local_only = record(entry("LocalOnly"), InstanceStatus::UpToDate);
    const LocalInstance first_dup = record(entry("Dup", "first"), InstanceStatus::UpToDate);
    const LocalInstance second_dup = record(entry("Dup", "second"), InstanceStatus::Outdated);

    const std::vector<VersionInfo> remote = {
        entry("Pack", "new"),  entry("Other", "new"),   entry("Same"),
        entry("Stale", "new"), entry("Created", "new"), entry("CreatedEq"),
        entry("RemoteOnly"),   entry("Twice", "1"),     entry("Twice", "2"),
    };
    struct Case {
        const char* what;
        std::string name;
        bool manifest_set;
        std::optional<LocalInstance> expected;
    };
    // A packwiz record or one from another manifest is returned as stored. Otherwise an entry in
    // the current manifest decides, and without one the first stored record is used. For "Stale",
    // the store has sha1 "old" and UpToDate while the manifest has "new", so the answer carries
    // "new" and Outdated.
    const std::vector<Case> cases = {
        {"packwiz record as stored", "Pack", true, pw},
        {"record of another manifest as stored", "Other", true, other},
        {"equal entry is UpToDate whatever was stored", "Same", true,
         from_remote(entry("Same"), InstanceStatus::UpToDate)},
        {"changed entry is Outdated whatever was stored", "Stale", true,
         from_remote(entry("Stale", "new"), InstanceStatus::Outdated)},
        {"locally created record reported as the entry", "Created", true,
         from_remote(entry("Created", "new"), InstanceStatus::Outdated)},
        {"locally created record equal to the entry", "CreatedEq", true,
         from_remote(entry("CreatedEq"), InstanceStatus::UpToDate)},
        {"only the manifest has it", "RemoteOnly", true,
         from_remote(entry("RemoteOnly"), InstanceStatus::Missing)},
        {"first of two entries", "Twice", true,
         from_remote(entry("Twice", "1"), InstanceStatus::Missing)},
        {"local record the manifest lacks", "LocalOnly", true, local_only},
        {"first of two records", "Dup", true, first_dup},
        {"nobody has it", "Nobody", true, std::nullopt},
        {"names are exact bytes", "same", true, std::nullopt},
        {"before any manifest: stored record", "Stale", false, stale},
        {"before any manifest: nothing for a remote name", "RemoteOnly", false, std::nullopt},
    };
    for (const Case& c : cases) {
        InstanceStorage store;
        store.instances = {pw,         other,      same_up,   stale,     created,
                           created_eq, local_only, first_dup, second_dup};
        // Left unset, the store answers from its records alone, which is why "Stale" then keeps
        // its stored data and status.
        if (c.manifest_set) store.set_remote_manifest(remote, LOOKUP_MANIFEST);
        EXPECT_EQ(store.get_instance(c.name), c.expected) << c.what;
    }
}

TEST(InstanceLookupTest, SettingAManifestReplacesTheEarlierOne) {
    InstanceStorage store;
    store.set_remote_manifest({entry("A")}, "");
    EXPECT_EQ(store.get_instance("A"), record(entry("A"), InstanceStatus::Missing, ""));
    store.set_remote_manifest({entry("B")}, LOOKUP_MANIFEST);
    // Nothing was stored for "A"; the answer above came from the manifest list and is not turned
    // into a record.
    EXPECT_EQ(store.get_instance("A"), std::nullopt);  // the earlier list is gone
    EXPECT_EQ(*store.remote_manifest_url, LOOKUP_MANIFEST);
}

TEST(InstanceLookupTest, NamesForManifestUrl) {
    // The expected pair holds the local names first and the remote ones second.
    struct Case {
        const char* what;
        std::vector<LocalInstance> locals;
        std::optional<std::vector<VersionInfo>> remote;
        InstanceNames expected;
    };
    // Local names come out sorted and without repeats. Remote names keep the manifest's order and
    // repeats, less those already in the local list: locals b, a, b give a, b, and remote c, a, c
    // gives c, c. Sorting goes by bytes, so "B" (0x42) precedes "a" (0x61), and "é", whose first
    // UTF-8 byte is 0xC3, follows "z".
    const std::vector<Case> cases = {
        {"empty store", {}, std::nullopt, {}},
        {"duplicates",
         {record(entry("b")), record(entry("a")), record(entry("b"))},
         std::vector{entry("c"), entry("a"), entry("c")},
         {{"a", "b"}, {"c", "c"}}},
        {"byte-wise order",
         {record(entry("é")), record(entry("z")), record(entry("ab")), record(entry("a")),
          record(entry("B"))},
         std::vector<VersionInfo>{},
         {{"B", "a", "ab", "z", "é"}, {}}},
        {"other manifest's record is left out, still listed remotely",
         {record(entry("x"), InstanceStatus::UpToDate, OTHER),
          record(entry("y"), InstanceStatus::UpToDate, LOOKUP_MANIFEST)},
         std::vector{entry("x"), entry("y")},
         {{"y"}, {"x"}}},
        {"packwiz record of another pack URL shows through the manifest",
         {packwiz(entry("p"), "https://example.org/pack.toml", "h")},
         std::vector{entry("p")},
         {{}, {"p"}}},
        {"packwiz record asked for by its pack URL",
         {packwiz(entry("p"), LOOKUP_MANIFEST, "h")},
         std::nullopt,
         {{"p"}, {}}},
    };
    for (const Case& c : cases) {
        InstanceStorage store;
        store.instances = c.locals;
        // The remote list counts whichever manifest it came from.
        if (c.remote) store.set_remote_manifest(*c.remote, OTHER);
        // The question is asked with a URL other than the one the list was set under. That URL
        // filters the stored records and not the remote names.
        EXPECT_EQ(store.get_all_names_for_manifest_url(LOOKUP_MANIFEST), c.expected) << c.what;
    }
}
