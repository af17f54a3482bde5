// The real-format documents under tests/fixtures/.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "shared/base/json.hpp"
#include "shared/version/version_metadata.hpp"
#include "support/temp_home.hpp"

namespace test_support {

// The bytes of tests/fixtures/<rel>.
inline std::string fixture_text(const std::string& rel) {
    return read_file(std::filesystem::path(VORN_FIXTURES_DIR) / rel);
}

// The game maker's version document of `version`, as served.
inline std::string mojang_version_text(const std::string& version) {
    return fixture_text("mojang/versions/" + version + ".json");
}

// That document read; one that does not read fails the test and gives empty metadata.
inline shared::version::version_metadata::VersionMetadata mojang_version(
    const std::string& version) {
    auto m = shared::json::from_str<shared::version::version_metadata::VersionMetadata>(
        mojang_version_text(version));
    EXPECT_TRUE(m) << version;
    return m ? *m : shared::version::version_metadata::VersionMetadata{};
}

}  // namespace test_support
