/*
 * Fills a body table with the files and JSON documents that a launcher needs to install and start
 * two small game versions. The work goes from the inside out: a body is put in the table, its hash
 * and address go into the document that refers to it, and that document is then serialized and
 * hashed for the one above, up to the manifest. A document must therefore be complete before it is
 * hashed. Asset bodies of all versions share /objects/, while a version's other files sit under
 * its id.
 */
#include "support/playable_instances.hpp"

#include <nlohmann/json.hpp>

#include "shared/files/hashing.hpp"
#include "shared/version/extra_version_metadata.hpp"
#include "support/archive_builder.hpp"
#include "support/small_instance.hpp"

namespace test_support {

namespace {

using nlohmann::json;
namespace evm = shared::version::extra_version_metadata;
using shared::version::version_manifest::MetadataInfo;
using shared::version::version_manifest::VersionInfo;

// Builds the archive on disk and reads it back, so that the same bytes can be served, hashed and
// measured. The callers put the version id in `name` where several versions share one scratch
// directory.
std::string zip_of(const std::filesystem::path& scratch, const std::string& name,
                   const std::vector<ArchiveItem>& items) {
    const std::filesystem::path path = scratch / name;
    write_archive(path, shared::archive::Format::Zip, items);
    return read_file(path);
}

}  // namespace

// Puts the version's files into the table but only returns its document; the caller hands that to
// serve_version_json, which serves and hashes the final text.
json serve_game_version(BodyTable& table, const std::string& base, const std::string& id,
                        const std::string& game_jar, const std::filesystem::path& scratch,
                        const json& extra_game_args, int sounds, int java_major) {
    const std::string p = base + "/" + id;
    table.put("/" + id + "/client.jar", game_jar);
    const std::string library =
        zip_of(scratch, id + "-core.jar", {ArchiveItem::file("core.txt", "core of " + id)});
    table.put("/" + id + "/core-1.jar", library);
    const std::string natives =
        zip_of(scratch, id + "-natives.jar", {ArchiveItem::file("libglfw.dylib", "glfw")});
    table.put("/" + id + "/glfw-natives-osx.jar", natives);

    // The explicit empty object keeps "objects" an object even when `sounds` is 0.
    json index = {{"objects", json::object()}};
    for (int i = 0; i < sounds; ++i) {
        // Id and number make each body different; equal bodies would have one hash and so share
        // one address under /objects/.
        const std::string body = id + " sound " + std::to_string(i);
        const std::string h = sha1_of(body);
        index["objects"]["minecraft/sounds/" + std::to_string(i) + ".ogg"] = {
            {"hash", h}, {"size", body.size()}};
        // An object whose hash starts with "ab" is served at /objects/ab/<whole hash>, below the
        // resources_url_base that serve_playable_extra names.
        table.put("/objects/" + h.substr(0, 2) + "/" + h, body);
    }
    // Dumped once, because the SHA-1 in the document must be that of the very text served.
    const std::string index_text = index.dump();
    table.put("/" + id + "/index.json", index_text);

    // The ${...} names stay literal here; they are placeholders for the launcher to fill in at
    // launch.
    json game = {"--username",   "${auth_player_name}",  "--uuid",      "${auth_uuid}",
                 "--userType",   "${user_type}",         "--gameDir",   "${game_directory}",
                 "--assetIndex", "${assets_index_name}", "--assetsDir", "${assets_root}"};
    // Appended one by one to keep the list flat: {"--exit-code", "1"} becomes two more arguments,
    // and an empty array adds none.
    for (const auto& a : extra_game_args) game.push_back(a);
    // The core library is a plain artifact, while the glfw entry has only classifiers: its
    // "natives" value for osx must match the key "natives-osx" below it.
    return {
        {"id", id},
        {"type", "release"},
        {"mainClass", "Main"},
        {"arguments",
         {{"game", game},
          {"jvm", {"-Djava.library.path=${natives_directory}", "-cp", "${classpath}"}}}},
        {"assetIndex",
         {{"id", id + "-assets"}, {"sha1", sha1_of(index_text)}, {"url", p + "/index.json"}}},
        {"downloads",
         {{"client",
           {{"sha1", sha1_of(game_jar)}, {"size", game_jar.size()}, {"url", p + "/client.jar"}}}}},
        {"javaVersion", {{"majorVersion", java_major}, {"component", "java-runtime-gamma"}}},
        {"libraries",
         {{{"name", "org.example:core:1"},
           {"downloads",
            {{"artifact",
              {{"path", "org/example/core/1/core-1.jar"},
               {"sha1", sha1_of(library)},
               {"size", library.size()},
               {"url", p + "/core-1.jar"}}}}}},
          {{"name", "org.example:glfw:1"},
           {"natives", {{"osx", "natives-osx"}}},
           {"downloads",
            {{"classifiers",
              {{"natives-osx",
                {{"sha1", sha1_of(natives)},
                 {"size", natives.size()},
                 {"url", p + "/glfw-natives-osx.jar"}}}}}}}}}},
    };
}

MetadataInfo serve_version_json(BodyTable& table, const std::string& base, const std::string& id,
                                const json& document) {
    // The text served and the text hashed are one string, so later changes to `document` reach
    // neither.
    const std::string text = document.dump();
    table.put("/" + id + "/version.json", text);
    return {id, base + "/" + id + "/version.json", sha1_of(text)};
}

// Changes `info` in place, so call it before `info` is copied into a list of versions.
void serve_playable_extra(BodyTable& table, const std::string& base, const std::string& id,
                          VersionInfo& info) {
    evm::ExtraVersionMetadata extra;
    extra.resources_url_base = base + "/objects";
    const std::string options = "options of " + id + "\n";
    table.put("/" + id + "/options.txt", options);
    extra.include = {
        evm::Include{.path = "config",
                     .objects = {evm::Object{.path = "config/options.txt",
                                             .sha1 = sha1_of(options),
                                             .url = base + "/" + id + "/options.txt"}}}};
    const std::string text = evm::to_json_string(extra);
    table.put("/" + id + "/extra.json", text);
    info.extra_metadata_url = base + "/" + id + "/extra.json";
    info.extra_metadata_sha1 = sha1_of(text);
}

// Both versions run the same game jar; they differ in their arguments, their number of sounds and
// in whether they inherit from another version.
PlayableInstances serve_playable_instances(BodyTable& table, const std::string& base,
                                           const std::string& game_jar,
                                           const std::string& agent_jar,
                                           const std::filesystem::path& scratch) {
    std::filesystem::create_directories(scratch);
    PlayableInstances out;

    // Enough files for a run that the downloader spreads over two threads where there
    // are cores for them.
    const MetadataInfo plain =
        serve_version_json(table, base, "plain-1",
                           serve_game_version(table, base, "plain-1", game_jar, scratch,
                                              json{"--exit-code", "1"}, 300));
    VersionInfo plain_info{.id = plain.id, .url = plain.url, .sha1 = plain.sha1, .name = "Plain"};
    serve_playable_extra(table, base, "plain-1", plain_info);
    out.versions.push_back(plain_info);

    // The parent's document and files are served, but it is not added to out.versions; it is
    // reached through the inherits_from of the loader version.
    const MetadataInfo parent = serve_version_json(
        table, base, "base-1",
        serve_game_version(table, base, "base-1", game_jar, scratch, json::array(), 3));
    const std::string loader_lib =
        zip_of(scratch, "loader.jar", {ArchiveItem::file("loader.txt", "the loader")});
    table.put("/loader-1/loader-1.jar", loader_lib);
    // Names no client jar, asset index or Java version of its own: those stand only in base-1, so
    // "inheritsFrom" must match that id.
    const json child = {
        {"id", "loader-1"},
        {"inheritsFrom", "base-1"},
        {"type", "release"},
        {"mainClass", "Main"},
        {"arguments", {{"game", {"--loader", "demo"}}, {"jvm", json::array()}}},
        {"libraries",
         {{{"name", "org.example:loader:1"},
           {"downloads",
            {{"artifact",
              {{"path", "org/example/loader/1/loader-1.jar"},
               {"sha1", sha1_of(loader_lib)},
               {"size", loader_lib.size()},
               {"url", base + "/loader-1/loader-1.jar"}}}}}}}},
    };
    const MetadataInfo own = serve_version_json(table, base, "loader-1", child);
    VersionInfo loader_info{.id = own.id,
                            .url = own.url,
                            .sha1 = own.sha1,
                            .name = "Loader",
                            .inherits_from = {parent}};
    serve_playable_extra(table, base, "loader-1", loader_info);
    out.versions.push_back(loader_info);

    table.put("/agent.jar", agent_jar);
    out.agent_url = base + "/agent.jar";
    // The agent is described by a SHA-256, unlike the game files, which carry SHA-1.
    out.agent_sha256 = shared::files::hash_bytes(agent_jar, shared::files::HashAlgo::sha256);
    // Comes last, since the manifest is built from the finished entries with their extra metadata.
    table.put(out.manifest_path, manifest_json(out.versions));
    return out;
}

}  // namespace test_support
