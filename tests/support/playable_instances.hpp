// Two instances the real `java` can play, served by a fake: "Plain", a version of its
// own with 300 asset objects whose game ends with status 1, and "Loader", a loader-style
// child of a second version (3 asset objects) whose game ends with status 0. Their client jar is
// the stand-in game, which prints its arguments and runs on while a file "hang" is in its game
// directory. No sign-in backend is required, so any account plays them; the sign-in agent is served
// too, for the sync of an instance that is not tied to Microsoft.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/version/version_manifest.hpp"
#include "support/fake_server.hpp"

namespace test_support {

// A whole version of the game's own shape whose client jar is `game_jar`, its files
// served under /<id>/ and its `sounds` asset objects under /objects/; returns its
// document, which needs Java `java_major`.
nlohmann::json serve_game_version(BodyTable& table, const std::string& base, const std::string& id,
                                  const std::string& game_jar, const std::filesystem::path& scratch,
                                  const nlohmann::json& extra_game_args, int sounds,
                                  int java_major = 17);

// Serves `document` as /<id>/version.json and names it.
shared::version::version_manifest::MetadataInfo serve_version_json(BodyTable& table,
                                                                   const std::string& base,
                                                                   const std::string& id,
                                                                   const nlohmann::json& document);

// Extra metadata without a sign-in backend, naming the fake's /objects as the asset server
// and bringing one file (config/options.txt) into the game directory; `info` names it.
void serve_playable_extra(BodyTable& table, const std::string& base, const std::string& id,
                          shared::version::version_manifest::VersionInfo& info);

struct PlayableInstances {
    std::vector<shared::version::version_manifest::VersionInfo> versions;
    std::string manifest_path = "/manifest.json";
    std::string agent_url;
    std::string agent_sha256;
};

// Puts everything under `base` (the fake's URL) into `table`; `scratch` holds the
// archives it builds.
PlayableInstances serve_playable_instances(BodyTable& table, const std::string& base,
                                           const std::string& game_jar,
                                           const std::string& agent_jar,
                                           const std::filesystem::path& scratch);

}  // namespace test_support
