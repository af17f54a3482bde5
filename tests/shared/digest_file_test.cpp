// Digest files served beside an artifact: only the SHA-1 they name is kept.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shared/files/digest_file.hpp"
#include "support/fake_server.hpp"

namespace {

using shared::files::read_sha1_text;

const std::string SHA = "0123456789abcdef0123456789abcdef01234567";

TEST(DigestFile, ABodyIsReadAsItsFirstWord) {
    // Spaces and line ends around the first word are dropped, as is a file name after it.
    // Upper-case digits come back in lower case. The word must be exactly 40 hex digits: 39, 41 or
    // a leading g give no digest.
    struct Case {
        std::string body;
        std::optional<std::string> digest;
    } cases[] = {
        {SHA, SHA},
        {SHA + "\n", SHA},
        {SHA + "\r\n", SHA},
        {"  " + SHA + "  lwjgl-3.3.1.jar\n", SHA},
        {"0123456789ABCDEF0123456789ABCDEF01234567", SHA},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {SHA.substr(1), std::nullopt},
        {SHA + "0", std::nullopt},
        {"g123456789abcdef0123456789abcdef01234567", std::nullopt},
        {"<html><body>Not here</body></html>", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_sha1_text(c.body), c.digest) << c.body;
}

// However large a body the client would hold, a digest file is never longer than its cap.
TEST(DigestFile, AnAnswerLongerThanADigestFileIsRefusedWhateverTheClient) {
    test_support::FakeServer server;
    // The digest takes 40 bytes, so this body is 40 over the cap of 512, while the next one,
    // padded with 472 spaces, meets it exactly and must be accepted.
    server.serve("/big.sha1", SHA + std::string(shared::files::MAX_DIGEST_FILE_BYTES, ' '),
                 "text/plain");
    server.serve("/fits.sha1", SHA + std::string(shared::files::MAX_DIGEST_FILE_BYTES - 40, ' '),
                 "text/plain");
    server.start();
    // This client accepts the long body, so the refusal must come from fetch_sha1 itself.
    const auto roomy = shared::http::Client::build().value();
    auto big = shared::files::fetch_sha1(roomy, server.url("/big.sha1"));
    ASSERT_FALSE(big);
    EXPECT_NE(big.error().display().find("larger than 512 bytes"), std::string::npos)
        << big.error().display();
    // Without a client passed in, the same body fails as an HTTP error instead.
    auto capped = shared::files::fetch_sha1(server.url("/big.sha1"));
    ASSERT_FALSE(capped);
    EXPECT_NE(shared::http::as_http_error(capped.error()), nullptr) << capped.error().debug();
    EXPECT_EQ(shared::files::fetch_sha1(server.url("/fits.sha1")).value(), SHA);
}

}  // namespace
