#include "support/demo_services.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "shared/files/hashing.hpp"
#include "support/archive_builder.hpp"
#include "support/fake_java.hpp"
#include "support/small_instance.hpp"
#include "support/temp_home.hpp"

namespace test_support {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using shared::version::version_manifest::MetadataInfo;
using shared::version::version_manifest::VersionInfo;

std::string hash_of(std::string_view bytes, shared::files::HashAlgo algo) {
    return shared::files::hash_bytes(bytes, algo);
}

// Returns the first regular file named java along PATH with symlinks resolved, or an empty path
// when PATH is unset or holds none. With the error_code overload an unreadable directory counts as
// no match instead of throwing.
fs::path java_along_path() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        std::error_code ec;
        const fs::path java = fs::path(dir) / "java";
        if (fs::is_regular_file(java, ec)) return fs::canonical(java, ec);
    }
    return {};
}

// Inside single quotes a shell takes everything literally up to the next quote. A quote in the
// text therefore closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A runtime of `major` in the package service's tar.gz form: its `bin/java` answers
// "-version" for that major and runs the machine's own JVM for everything else, past
// the options only that major knows (`-XX:+ZGenerational` of Java 21). A few
// MiB of filler give the download bar something to show.
std::string standin_runtime(const fs::path& scratch, const std::string& top,
                            const std::string& major, const fs::path& real_java) {
    // The version text goes to stderr, where a real java -version prints it; for major 21 it is
    // built from 21.0.4. exec replaces the shell with the JVM, so signals and the exit status pass
    // without a shell in between. The inserted texts are quoted because a path may contain spaces.
    const std::string java =
        "#!/bin/sh\n"
        "# The demo's Java " +
        major +
        ": it answers for that version and runs this machine's own JVM, which is told\n"
        "# to pass over the options of newer JVMs that a launcher gives this one.\n"
        "if [ \"$#\" = 1 ] && [ \"$1\" = -version ]; then\n"
        "  printf '%s' " +
        shell_quoted(java_version_text(major + ".0.4")) +
        " >&2\n"
        "  exit 0\n"
        "fi\n"
        "exec " +
        shell_quoted(real_java.string()) + " -XX:+IgnoreUnrecognizedVMOptions \"$@\"\n";
    // 4u << 20 is 4,194,304 bytes. Random bytes hardly compress, so the archive stays about that
    // large, and the fixed seed gives the same filler on each run.
    std::string filler(4u << 20, '\0');
    std::mt19937 bits(21);
    for (char& c : filler) c = static_cast<char>(bits());
    const fs::path path = scratch / (top + ".tar.gz");
    write_archive(path, shared::archive::Format::TarGz,
                  {ArchiveItem::dir(top), ArchiveItem::dir(top + "/bin"),
                   ArchiveItem::file(top + "/bin/java", java, 0755), ArchiveItem::dir(top + "/lib"),
                   ArchiveItem::file(top + "/lib/modules", filler)});
    return read_file(path);
}

void serve_java_service(FakeServer& server, const DemoServices& demo, const DemoFiles& files,
                        const fs::path& scratch, const DemoOptions& options) {
    const std::string top = "zulu" + demo.java_major + "-demo-jre";
    // The handlers run after this function has returned, so they share ownership of the archive.
    // The hash and size listed below come from the same bytes that are served.
    auto archive = std::make_shared<const std::string>(
        standin_runtime(scratch, top, demo.java_major, files.real_java));
    const std::string archive_path = "/zulu/" + top + ".tar.gz";
    const json list =
        json::array({{{"name", top + ".tar.gz"},
                      {"download_url", demo.base + archive_path},
                      {"sha256_hash", hash_of(*archive, shared::files::HashAlgo::sha256)},
                      {"size", archive->size()}}});
    server.http().Get(
        "/metadata/v1/zulu/packages/",
        [list, major = demo.java_major](const httplib::Request& req, httplib::Response& res) {
            // Both the major and the archive type must match the query; otherwise the reply is an
            // empty list, which reads as no package found rather than as a server error.
            const bool offered = req.get_param_value("java_version") == major &&
                                 req.get_param_value("archive_type") == "tar.gz";
            res.set_content(offered ? list.dump() : "[]", "application/json");
        });
    server.http().Get(archive_path, [archive, hold = options.before_java_archive](
                                        const httplib::Request&, httplib::Response& res) {
        // hold lets the caller stop the download before its first byte, and an empty one is
        // skipped. It is captured by value because options doesn't outlive the setup.
        if (hold) hold();
        // Paced, so the bar is seen moving for about a second.
        res.set_content_provider(
            archive->size(), "application/gzip",
            [archive](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                // One call sends at most 128u << 10, or 131,072 bytes, after a pause of 25 ms.
                // Just over 4 MiB takes about 33 calls, so roughly 0.8 seconds. A false result
                // from write ends the transfer.
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
                return sink.write(archive->data() + offset,
                                  std::min<std::size_t>(length, 128u << 10));
            });
    });
}

// The game maker's manifest with one game version, and the loader services for it.
void serve_loaders(BodyTable& table, const DemoServices& demo, const DemoFiles& files,
                   const fs::path& scratch) {
    const std::string& base = demo.base;
    const std::string& game = demo.game_version;
    // The version's document is registered first because the manifest needs the address and SHA-1
    // that come back from it.
    const MetadataInfo vanilla = serve_version_json(
        table, base, game,
        serve_game_version(table, base, game, files.game_jar, scratch, json::array(), 20));
    table.put("/mc/game/version_manifest_v2.json",
              manifest_json({{.id = vanilla.id, .url = vanilla.url, .sha1 = vanilla.sha1}}));

    // Fabric: the listing, the profile and the loader's library on a Maven of its own.
    table.put("/v2/versions/loader/" + game,
              json::array({{{"loader",
                             {{"separator", "."},
                              {"maven", "net.fabricmc:fabric-loader:" + demo.fabric_version},
                              {"version", demo.fabric_version},
                              {"stable", true}}}}})
                  .dump());
    // The lambda runs on the spot, writing the jar into scratch and giving its path, so the bytes
    // served and the bytes hashed are the same.
    const std::string loader_jar = read_file([&] {
        const fs::path p = scratch / "fabric-loader.jar";
        write_archive(p, shared::archive::Format::Zip,
                      {ArchiveItem::file("fabric.txt", "the demo's Fabric loader")});
        return p;
    }());
    // In the Maven layout the group's dots become slashes, followed by artifact, version and file
    // name. The profile gives only the coordinate and the /maven/ root, so this path must match
    // what a client works out from them.
    const std::string lib = "net/fabricmc/fabric-loader/" + demo.fabric_version +
                            "/fabric-loader-" + demo.fabric_version + ".jar";
    table.put("/maven/" + lib, loader_jar);
    table.put("/maven/" + lib + ".sha1", hash_of(loader_jar, shared::files::HashAlgo::sha1));
    // inheritsFrom must equal the id in the manifest above, since the profile itself brings just a
    // main class, arguments and one library.
    const json profile = {
        {"id", "fabric-loader-" + demo.fabric_version + "-" + game},
        {"inheritsFrom", game},
        {"type", "release"},
        {"mainClass", "Main"},
        {"arguments", {{"game", {"--loader", "fabric"}}, {"jvm", json::array()}}},
        {"libraries",
         {{{"name", "net.fabricmc:fabric-loader:" + demo.fabric_version},
           {"url", base + "/maven/"}}}},
    };
    table.put("/v2/versions/loader/" + game + "/" + demo.fabric_version + "/profile/json",
              profile.dump());

    // Forge and NeoForge: their documents, and the stand-in installer for each version.
    table.put("/net/minecraftforge/forge/promotions_slim.json",
              json{{"promos",
                    {{game + "-recommended", demo.forge_recommended},
                     {game + "-latest", demo.forge_latest}}}}
                  .dump());
    table.put(
        "/net/minecraftforge/forge/maven-metadata.json",
        json{{game, {game + "-" + demo.forge_recommended, game + "-" + demo.forge_latest}}}.dump());
    table.put("/releases/net/neoforged/neoforge/maven-metadata.xml",
              "<metadata><groupId>net.neoforged</groupId><artifactId>neoforge</artifactId>"
              "<versioning><versions><version>" +
                  demo.neoforge_version + "</version></versions></versioning></metadata>");
    // Forge joins game and loader version in both the directory and the file name, as in
    // G-V/forge-G-V-installer.jar, while NeoForge uses its own version alone.
    std::vector<std::string> installers;
    for (const std::string& v : {demo.forge_recommended, demo.forge_latest}) {
        const std::string f = game + "-" + v;
        installers.push_back("/net/minecraftforge/forge/" + f + "/forge-" + f + "-installer.jar");
    }
    installers.push_back("/releases/net/neoforged/neoforge/" + demo.neoforge_version +
                         "/neoforge-" + demo.neoforge_version + "-installer.jar");
    for (const std::string& path : installers) {
        table.put(path, files.installer_jar);
        table.put(path + ".sha1", hash_of(files.installer_jar, shared::files::HashAlgo::sha1));
    }
}

// A packwiz pack on the Fabric loader: a plain file and a mod beside pack.toml, and a
// mod that a metafile names on another path.
void serve_pack(BodyTable& table, DemoServices& demo) {
    const std::string& base = demo.base;
    using shared::files::HashAlgo;
    // The hashes form a chain, so the texts are built from the leaves up: the mod's SHA-512 goes
    // into the metafile, the SHA-256 of the metafile and the two plain files into the index, and
    // the index's hash into pack.toml. A text changed after it was hashed breaks the link above
    // it.
    const std::string notes = "Notes of the demo's pack\n";
    const std::string helper = "the demo pack's helper mod";
    const std::string mod = "the demo pack's main mod";
    table.put("/pack/config/pack-notes.txt", notes);
    table.put("/pack/mods/helper.jar", helper);
    table.put("/cdn/demo-mod-1.0.jar", mod);
    const std::string meta =
        "name = \"Demo mod\"\nfilename = \"demo-mod-1.0.jar\"\nside = "
        "\"client\"\n\n[download]\nurl = \"" +
        base + "/cdn/demo-mod-1.0.jar\"\nhash-format = \"sha512\"\nhash = \"" +
        hash_of(mod, HashAlgo::sha512) + "\"\n";
    table.put("/pack/mods/demo-mod.pw.toml", meta);
    // metafile = true on the last entry tells a reader to follow that file's download section
    // instead of installing the file itself.
    const std::string index =
        "hash-format = \"sha256\"\n\n"
        "[[files]]\nfile = \"config/pack-notes.txt\"\nhash = \"" +
        hash_of(notes, HashAlgo::sha256) +
        "\"\n\n"
        "[[files]]\nfile = \"mods/helper.jar\"\nhash = \"" +
        hash_of(helper, HashAlgo::sha256) +
        "\"\n\n"
        "[[files]]\nfile = \"mods/demo-mod.pw.toml\"\nhash = \"" +
        hash_of(meta, HashAlgo::sha256) + "\"\nmetafile = true\n";
    table.put("/pack/index.toml", index);
    table.put("/pack/pack.toml",
              "name = \"Demo pack\"\nauthor = \"Vorn Hub\"\nversion = "
              "\"1.0\"\npack-format = \"packwiz:1.1.0\"\n\n[index]\nfile = "
              "\"index.toml\"\nhash-format = \"sha256\"\nhash = \"" +
                  hash_of(index, HashAlgo::sha256) + "\"\n\n[versions]\nminecraft = \"" +
                  demo.game_version + "\"\nfabric-loader = \"" + demo.fabric_version + "\"\n");
    demo.pack_url = base + "/pack/pack.toml";
    // The expected files name the jar in place of its metafile: it takes the metafile's directory
    // and the filename given inside it.
    demo.pack_files = {{"config/pack-notes.txt", notes},
                       {"mods/helper.jar", helper},
                       {"mods/demo-mod-1.0.jar", mod}};
}

}  // namespace

DemoFiles DemoFiles::read(const fs::path& standins_dir) {
    return {.game_jar = read_file(standins_dir / "game.jar"),
            .agent_jar = read_file(standins_dir / "agent.jar"),
            .installer_jar = read_file(standins_dir / "installer-play.jar"),
            .real_java = java_along_path()};
}

DemoServices serve_demo(FakeServer& server, BodyTable& table, const DemoFiles& files,
                        const fs::path& scratch, DemoOptions options) {
    DemoServices demo;
    demo.base = server.url();
    demo.playable =
        serve_playable_instances(table, demo.base, files.game_jar, files.agent_jar, scratch);

    // An instance whose game needs the Java that only the package service has.
    const std::string id = "java" + demo.java_major + "-1";
    // The game's files are registered first, as their result goes into the version's document.
    // std::stoi throws if java_major doesn't start with a number.
    const MetadataInfo own =
        serve_version_json(table, demo.base, id,
                           serve_game_version(table, demo.base, id, files.game_jar, scratch,
                                              json::array(), 3, std::stoi(demo.java_major)));
    VersionInfo java_info{
        .id = own.id, .url = own.url, .sha1 = own.sha1, .name = demo.java_instance};
    serve_playable_extra(table, demo.base, id, java_info);
    demo.playable.versions.push_back(java_info);
    serve_java_service(server, demo, files, scratch, options);

    serve_loaders(table, demo, files, scratch);
    serve_pack(table, demo);
    // serve_pack has filled pack_url by now. url and sha1 hold filler text, since this entry is
    // described by packwiz_url.
    VersionInfo pack{.id = "pack", .url = "unused", .sha1 = "unused", .name = demo.pack_instance};
    pack.packwiz_url = demo.pack_url;
    demo.playable.versions.push_back(pack);
    // Written last so that it lists the Java and pack entries added above; a version pushed after
    // this line would be missing from the manifest.
    table.put(demo.playable.manifest_path, manifest_json(demo.playable.versions));
    return demo;
}

// Gives name and value pairs and leaves setting them to the caller. demo must come from
// serve_demo, which fills in the agent's URL and hash. The loader and Java services share one base
// because their paths differ.
std::vector<std::pair<std::string, std::string>> demo_environment(const DemoServices& demo) {
    return {{"VORN_HUB_FROM_BUILD_TOOL", "1"},
            {"VORN_TEST_UPDATE_API_BASE", "http://127.0.0.1:1"},
            {"VORN_TEST_AUTHLIB_INJECTOR_URL", demo.playable.agent_url},
            {"VORN_TEST_AUTHLIB_INJECTOR_SHA256", demo.playable.agent_sha256},
            {"VORN_TEST_LOADER_BASE", demo.base},
            {"VORN_TEST_JAVA_API_BASE", demo.base},
            {"VORN_TEST_RESOURCES_BASE", demo.base + "/objects"}};
}

std::string demo_manifest_url(const DemoServices& demo) {
    return demo.base + demo.playable.manifest_path;
}

}  // namespace test_support
