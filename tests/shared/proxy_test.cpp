/*
 * Checks how proxy variables in the environment become platform::ProxySettings and how an HTTP
 * client routes its requests by them. The fixture empties the eight variables before each test and
 * restores them afterwards, so settings of the machine cannot leak in and values set by a test
 * cannot leak out. One test compares the settings with a table; the other starts two local
 * servers, a proxy and an origin, and tells from the reply and the origin's request count which
 * way a request went. The environment belongs to the whole process, so nothing else may read or
 * change it in parallel.
 */
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/http/http.hpp"
#include "shared/platform/platform.hpp"
#include "support/fake_server.hpp"

using namespace shared;

namespace {

const char* const PROXY_VARS[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                  "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Clears every proxy variable for the test and puts the old values back afterwards.
class ProxyEnv : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : PROXY_VARS) {
            const char* v = std::getenv(name);
            // The value is copied before unsetenv, because the pointer from getenv need not
            // outlive a change to the variable. nullopt keeps an unset variable apart from one set
            // to an empty string, as TearDown treats the two differently.
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(name);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    static void set(const char* name, const std::string& value) {
        ::setenv(name, value.c_str(), 1);
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST_F(ProxyEnv, TheEnvironmentGivesTheProxiesLowerCaseFirst) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> env;
        platform::ProxySettings want;
    };
    const Case cases[] = {
        {"nothing set: direct", {}, {}},
        {"lower case", {{"http_proxy", "p:1"}, {"https_proxy", "p:2"}}, {"p:1", "p:2", ""}},
        {"upper case", {{"HTTP_PROXY", "p:1"}, {"HTTPS_PROXY", "p:2"}}, {"p:1", "p:2", ""}},
        {"lower case wins", {{"http_proxy", "lo:1"}, {"HTTP_PROXY", "up:1"}}, {"lo:1", "", ""}},
        {"all_proxy fills in",
         {{"ALL_PROXY", "all:3"}, {"https_proxy", "s:2"}},
         {"all:3", "s:2", ""}},
        {"an empty value counts as unset",
         {{"http_proxy", ""}, {"HTTP_PROXY", "up:1"}},
         {"up:1", "", ""}},
        {"exceptions", {{"NO_PROXY", "localhost,.corp"}}, {"", "", "localhost,.corp"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp runs once for the whole table, so each case clears the variables itself; otherwise
        // the `http_proxy` of one case would still win in the next.
        for (const char* name : PROXY_VARS) ::unsetenv(name);
        for (const auto& [name, value] : c.env) set(name, value);
        platform::ProxySettings got = platform::system_proxy();
        EXPECT_EQ(got.http, c.want.http);
        EXPECT_EQ(got.https, c.want.https);
        EXPECT_EQ(got.no_proxy, c.want.no_proxy);
    }
}

// Every request goes through the proxy the platform names, except hosts it exempts.
TEST_F(ProxyEnv, RequestsGoThroughTheProxyUnlessExempt) {
    test_support::FakeServer proxy;
    // This handler answers before routes are looked up, so a request for any path gets this text
    // and nothing is passed on to the origin.
    proxy.http().set_pre_routing_handler([](const httplib::Request&, httplib::Response& res) {
        res.set_content("via proxy", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    proxy.start();
    test_support::FakeServer origin;
    origin.serve("/hello", "direct");
    origin.start();
    // The client is built before either variable is set, so the two requests below only pass if
    // the settings are looked up after the build.
    auto client = http::Client::build().value();

    set("http_proxy", "127.0.0.1:" + std::to_string(proxy.port()));
    auto via = client.get(origin.url("/hello"));
    ASSERT_TRUE(via.has_value()) << via.error().debug();
    EXPECT_EQ(via->body, "via proxy");
    EXPECT_EQ(origin.requests(), 0u);

    set("no_proxy", "127.0.0.1");
    // `http_proxy` is still set here, so a direct reply can only come from the exemption, which
    // names the host without a port.
    auto direct = client.get(origin.url("/hello"));
    ASSERT_TRUE(direct.has_value()) << direct.error().debug();
    EXPECT_EQ(direct->body, "direct");
    EXPECT_EQ(origin.requests(), 1u);
}
