/*
 * Table tests for the check that decides whether an error counts as a failed connection, and for
 * the functions that turn file paths into URLs. Errors of the HTTP client are judged by kind,
 * status and connect flag, while other errors are searched for known phrases down their chain of
 * causes. A URL is the trimmed base, a slash and the percent-encoded path with backslashes turned
 * into slashes; url_from_path first takes the directory off the path and fails if the path is not
 * below it.
 */
#include <gtest/gtest.h>

#include "shared/adaptive_download/adaptive_download.hpp"
#include "shared/http/http.hpp"
#include "shared/utils/connect_error.hpp"
#include "shared/utils/file_urls.hpp"

using namespace shared;
using http::HttpError;
using http::HttpErrorKind;

namespace {

// `connect` is independent of the kind, so a case can describe a time-out that happened while
// connecting, which counts, next to a plain time-out, which does not.
Error http_error(HttpErrorKind kind, std::string detail, std::optional<int> status = {},
                 bool connect = false) {
    HttpError e = HttpError::make(kind, "https://example.invalid/x", std::move(detail));
    e.status = status;
    e.connect = connect;
    return Error(std::move(e));
}

TEST(IsConnectError, JudgesClientErrorsByFlagsAndOthersByTheirText) {
    // Among the statuses 523 counts, but 522 and 524 do not. Phrases are matched with their case:
    // a cause reading `tcp: Connection refused` counts and `connection refused` does not. A client
    // error of kind Body stays false even with such a phrase in its own text or in its cause, so
    // the text search must not run on client errors.
    struct Case {
        const char* name;
        Error error;
        bool expected;
    } cases[] = {
        {"connect failure, whatever its text", http_error(HttpErrorKind::Connect, "anything"),
         true},
        {"connect time-out", http_error(HttpErrorKind::Timeout, "x", {}, true), true},
        {"status 523", Error(http::status_error(523, "https://h/")), true},
        {"status 522", Error(http::status_error(522, "https://h/")), false},
        {"status 524", Error(http::status_error(524, "https://h/")), false},
        {"plain time-out", http_error(HttpErrorKind::Timeout, "operation timed out"), false},
        {"client error with a phrase in its text",
         http_error(HttpErrorKind::Body, "connection reset"), false},
        {"client error whose cause holds a phrase",
         http_error(HttpErrorKind::Body, "x").with_cause(Error::message("Connection refused")),
         false},
        {"wrapped client connect failure",
         http_error(HttpErrorKind::Connect, "Connection refused").context("Failed to sign in"),
         true},
        {"cause reads Connection refused",
         Error::message("Auth failed").with_cause(Error::message("tcp: Connection refused")), true},
        {"lower-case connection refused only",
         Error::message("Auth failed").with_cause(Error::message("connection refused")), false},
        {"TLS close without notify in a cause",
         Error::message("x").with_cause(
             Error::message("peer closed connection without sending TLS close_notify")),
         true},
        {"downloader give-up", Error(adaptive_download::AdaptiveDownloadError::ConnectionTimeout),
         true},
        {"deep cause",
         Error::message("a").context("b").with_cause(
             Error::message("c").with_cause(Error::message("broken pipe"))),
         true},
        {"each remaining phrase: connection closed", Error::message("connection closed"), true},
        {"connection aborted", Error::message("connection aborted"), true},
        {"SendRequest", Error::message("hyper SendRequest"), true},
        {"connection error", Error::message("a connection error"), true},
        {"Network is unreachable", Error::message("Network is unreachable"), true},
        {"an unrelated failure", Error::message("missing field `id`"), false},
        {"an I/O error", io_error(std::make_error_code(std::errc::no_such_file_or_directory)),
         false},
    };
    for (const Case& c : cases) EXPECT_EQ(utils::is_connect_error(c.error), c.expected) << c.name;
}

TEST(UrlFromRelPath, AppendsTheTextOfThePathToTheTrimmedBase) {
    struct Case {
        std::string rel, base, expected;
    } cases[] = {
        {"mods\\x%y.jar", "https://h/base///", "https://h/base/mods/x%25y.jar"},
        {"", "https://h/base/", "https://h/base/"},
        {"a/b.txt", "", "/a/b.txt"},
        {"/abs", "https://h", "https://h//abs"},
        {"my file #1?.zip", "https://h", "https://h/my%20file%20%231%3F.zip"},
        {"a-b_c.d~e!$&'()*+,;=:@x", "https://h", "https://h/a-b_c.d~e!$&'()*+,;=:@x"},
        {"tab\t\"q\"<>", "https://h", "https://h/tab%09%22q%22%3C%3E"},
        {"./a/../b", "https://h", "https://h/./a/../b"},
        {"\xd0\xaf.txt", "https://h", "https://h/%D0%AF.txt"},
        // Lossy decoding: one replacement per maximal ill-formed subsequence.
        {"a\xff\xfe"
         "b",
         "https://h", "https://h/a%EF%BF%BD%EF%BF%BDb"},
        {"a\xf0\x90\x80"
         "b",
         "https://h", "https://h/a%EF%BF%BDb"},
        {"\xed\xa0\x80", "https://h", "https://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
    };
    // A replacement character is encoded as its three UTF-8 bytes, `%EF%BF%BD`. The cut-short
    // sequence f0 90 80 gives one of them, and the surrogate ed a0 80 gives three.
    for (const Case& c : cases)
        EXPECT_EQ(utils::url_from_rel_path(c.rel, c.base), c.expected) << c.rel;
}

TEST(UrlFromPath, StripsTheDirectoryComponentByComponent) {
    // nullopt marks a case that must fail. Comparing whole components keeps `/out/ab` from
    // counting as below `/out/a` and makes doubled or trailing slashes harmless. The directory
    // itself gives just the base. A `..` after the prefix is refused, since `/out/a/../secret`
    // really names `/out/secret`.
    struct Case {
        std::string path, dir;
        std::optional<std::string> expected;
    } cases[] = {
        {"/out/a/mods/x.jar", "/out/a", "https://h/mods/x.jar"},
        {"/out/a/mods/x.jar", "/out/a/", "https://h/mods/x.jar"},
        {"/out//a/mods/x.jar", "/out/a", "https://h/mods/x.jar"},
        {"/out/a", "/out/a", "https://h/"},
        {"/out/a/", "/out/a", "https://h/"},
        {"/out/ab/file", "/out/a", std::nullopt},
        {"/elsewhere/file", "/out/a", std::nullopt},
        {"/out", "/out/a", std::nullopt},
        // Below the directory in name only.
        {"/out/a/../secret", "/out/a", std::nullopt},
    };
    for (const Case& c : cases) {
        auto r = utils::url_from_path(c.path, c.dir, "https://h/");
        if (c.expected) {
            // ASSERT_ ends the test before the next line would read a value that is not there.
            ASSERT_TRUE(r) << c.path;
            EXPECT_EQ(*r, *c.expected) << c.path;
        } else {
            ASSERT_FALSE(r) << c.path;
            EXPECT_EQ(r.error().display(), "prefix not found");
        }
    }
}

}  // namespace
