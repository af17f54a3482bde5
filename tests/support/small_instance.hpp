// One small instance served by a fake: a client jar, two libraries (one with macOS
// natives), an asset index of three objects, and extra metadata for Microsoft
// accounts (so no sign-in agent is fetched, unless a test asks for another backend)
// that names the fake as the asset server.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/version/extra_version_metadata.hpp"
#include "shared/version/version_manifest.hpp"
#include "support/archive_builder.hpp"
#include "support/digests.hpp"
#include "support/fake_server.hpp"
#include "support/temp_home.hpp"

namespace test_support {

// Pairs what the fake serves with what a test should find afterwards: `info` points to the served
// metadata, `files` holds the expected result.
struct SmallInstance {
    shared::version::version_manifest::VersionInfo info;
    // What a sync leaves, by path under the launcher directory (assets under
    // "assets/"), with its bytes.
    std::map<std::string, std::string> files;
};

// What a test may change in the instance served.
struct SmallInstanceOptions {
    // The sign-in backend the extra metadata asks for.
    shared::version::extra_version_metadata::AuthBackend auth_backend{
        shared::version::extra_version_metadata::MicrosoftAuthBackend{}};
    // The version's game arguments ("${user_type}" and the like).
    nlohmann::json game_args = nlohmann::json::array();
};

// Puts each body into `table` under a path and builds its URL as `base` plus that same path.
// Hashes are taken from the very strings served, so they match. Parts come before the documents
// that name them: files, asset index, version, extra metadata, and last the entry in `info`.
inline SmallInstance serve_small_instance(BodyTable& table, const std::string& base,
                                          const std::string& id, const std::string& name,
                                          const std::filesystem::path& scratch,
                                          const SmallInstanceOptions& served = {}) {
    using nlohmann::json;
    SmallInstance out;
    // Paths start with the id, so several instances can share one table as long as their ids
    // differ.
    const std::string p = "/" + id;
    const std::string client = "client jar of " + id;
    table.put(p + "/client.jar", client);
    out.files["versions/" + id + "/" + id + ".jar"] = client;

    const std::string core = "core library of " + id;
    table.put(p + "/core-1.jar", core);
    out.files["libraries/org/example/core/1/core-1.jar"] = core;

    // The archive is built as a real file and read back as bytes. The id in its name keeps
    // instances apart that share a scratch directory.
    const std::filesystem::path jar = scratch / (id + "-natives.jar");
    std::filesystem::create_directories(scratch);
    write_archive(jar, shared::archive::Format::Zip,
                  {ArchiveItem::file("libglfw.dylib", "glfw of " + id)});
    const std::string natives = read_file(jar);
    table.put(p + "/glfw-natives-osx.jar", natives);
    // The expected file is the library unpacked from the archive, not the archive itself, unlike
    // the two jars above.
    out.files["natives/" + id + "/libglfw.dylib"] = "glfw of " + id;

    json index = {{"objects", json::object()}};
    for (int i = 0; i < 3; ++i) {
        const std::string body = id + " asset " + std::to_string(i);
        // Objects are addressed by their hash. For id "a" and i = 0 the body is "a asset 0", its
        // size 9 and its name "minecraft/sounds/0.ogg". A hash starting with "3f" is served under
        // "/objects/3f/" followed by the full hash.
        const std::string h = sha1_of(body);
        index["objects"]["minecraft/sounds/" + std::to_string(i) + ".ogg"] = {
            {"hash", h}, {"size", body.size()}};
        table.put("/objects/" + h.substr(0, 2) + "/" + h, body);
        out.files["assets/objects/" + h.substr(0, 2) + "/" + h] = body;
    }
    // Dumped once and kept: the served bytes, the expected file and the hash in the version below
    // must come from the same text.
    const std::string index_text = index.dump();
    table.put(p + "/index.json", index_text);
    out.files["assets/indexes/" + id + "-index.json"] = index_text;

    // Built only now because it embeds the hashes of the client, the libraries and the index. The
    // second library has no plain artifact, just an archive for the "osx" key, so it gives nothing
    // to other systems.
    const json version = {
        {"id", id},
        {"mainClass", "net.minecraft.client.main.Main"},
        {"arguments", {{"game", served.game_args}, {"jvm", json::array()}}},
        {"assetIndex",
         {{"id", id + "-index"}, {"sha1", sha1_of(index_text)}, {"url", base + p + "/index.json"}}},
        {"downloads", {{"client", {{"sha1", sha1_of(client)}, {"url", base + p + "/client.jar"}}}}},
        {"javaVersion", {{"majorVersion", 17}, {"component", "java-runtime-gamma"}}},
        {"libraries",
         {{{"name", "org.example:core:1"},
           {"downloads",
            {{"artifact", {{"sha1", sha1_of(core)}, {"url", base + p + "/core-1.jar"}}}}}},
          {{"name", "org.example:glfw:1"},
           {"natives", {{"osx", "natives-osx"}}},
           {"downloads",
            {{"classifiers",
              {{"natives-osx",
                {{"sha1", sha1_of(natives)}, {"url", base + p + "/glfw-natives-osx.jar"}}}}}}}}}},
    };
    const std::string version_text = version.dump();
    table.put(p + "/version.json", version_text);

    namespace evm = shared::version::extra_version_metadata;
    evm::ExtraVersionMetadata extra;
    extra.auth_backend = served.auth_backend;
    // Has to match the "/objects/" prefix under which the loop above stored the assets.
    extra.resources_url_base = base + "/objects";
    const std::string options = "options of " + id;
    table.put(p + "/options.txt", options);
    extra.include = {evm::Include{.path = "config",
                                  .objects = {evm::Object{.path = "config/options.txt",
                                                          .sha1 = sha1_of(options),
                                                          .url = base + p + "/options.txt"}}}};
    // Instance directories go by `name`, whereas versions, natives and indexes above go by `id`. A
    // test with two different values notices a mix-up.
    out.files["instances/" + name + "/minecraft/config/options.txt"] = options;
    const std::string extra_text = evm::to_json_string(extra);
    table.put(p + "/extra.json", extra_text);

    out.info.id = id;
    out.info.name = name;
    out.info.url = base + p + "/version.json";
    // Hash of the exact text served as version.json, so any later change to that text must come
    // before this line.
    out.info.sha1 = sha1_of(version_text);
    out.info.extra_metadata_url = base + p + "/extra.json";
    out.info.extra_metadata_sha1 = sha1_of(extra_text);
    return out;
}

// Turns the entries into the text of a version manifest. Optional fields that are not set are left
// out of the entry instead of being written as null.
inline std::string manifest_json(
    const std::vector<shared::version::version_manifest::VersionInfo>& versions) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& v : versions) {
        nlohmann::json entry = {{"id", v.id}, {"url", v.url}, {"sha1", v.sha1}};
        if (v.name) entry["name"] = *v.name;
        // The first push_back turns the missing key into an array; a version without parents gets
        // no "inherits_from" key at all.
        for (const auto& parent : v.inherits_from)
            entry["inherits_from"].push_back(
                {{"id", parent.id}, {"url", parent.url}, {"sha1", parent.sha1}});
        if (v.extra_metadata_url) entry["extra_metadata_url"] = *v.extra_metadata_url;
        if (v.extra_metadata_sha1) entry["extra_metadata_sha1"] = *v.extra_metadata_sha1;
        if (v.packwiz_url) entry["packwiz_url"] = *v.packwiz_url;
        list.push_back(std::move(entry));
    }
    return nlohmann::json{{"versions", list}}.dump();
}

}  // namespace test_support
