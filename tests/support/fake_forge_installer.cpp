#include "support/fake_forge_installer.hpp"

#include <filesystem>

#include "shared/files/hashing.hpp"
#include "support/temp_home.hpp"

namespace test_support {

FakeForgeInstallers::FakeForgeInstallers() {
#ifdef VORN_JAVA_STANDINS_DIR
    const std::filesystem::path dir = VORN_JAVA_STANDINS_DIR;
    for (const char* mode : {"normal", "play", "old", "hang", "fail", "noprofile", "evil"}) {
        const std::filesystem::path jar = dir / ("installer-" + std::string(mode) + ".jar");
        // One missing jar ends the load with ok still false, though jars read earlier stay in the
        // map.
        if (!std::filesystem::is_regular_file(jar)) return;
        jars[mode] = read_file(jar);
    }
    ok = true;
#endif
}

const FakeForgeInstallers& forge_installers() {
    static const FakeForgeInstallers installers;
    return installers;
}

std::string maven_sha1(std::string_view artifact) {
    return shared::files::hash_bytes(artifact, shared::files::HashAlgo::sha1);
}

}  // namespace test_support
