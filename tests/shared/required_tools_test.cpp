// The rule every test that needs a program of this machine goes through.
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/required_tools.hpp"

namespace {

// CI set to one value (or unset) for a test's lifetime.
class ScopedCi {
  public:
    explicit ScopedCi(const char* value) {
        // Copied into a string at once, because the pointer from getenv need not survive the
        // setenv below.
        if (const char* old = std::getenv("CI")) old_ = old;
        if (value)
            ::setenv("CI", value, 1);
        else
            ::unsetenv("CI");
    }
    ~ScopedCi() {
        if (old_)
            ::setenv("CI", old_->c_str(), 1);
        else
            ::unsetenv("CI");
    }

  private:
    std::optional<std::string> old_;
};

// At namespace scope because EXPECT_FATAL_FAILURE runs its statement in a static function, which
// cannot use the local variables of a test.
bool reached = false;

void needs_a_missing_tool() {
    reached = false;
    // A fatal failure returns from the function it occurs in, so the assignment below is skipped.
    // The flag is reset first because the test calls this once per CI value.
    REQUIRE_TOOLS("sh", "vorn-no-such-tool", "vorn-nor-this");
    reached = true;
}

}  // namespace

TEST(RequiredTools, MissingToolsAreNamed) {
    EXPECT_EQ(test_support::missing_tools({"sh"}), "");
    // The names keep the order they were asked in, and the installed `sh` between them is left
    // out.
    EXPECT_EQ(test_support::missing_tools({"vorn-no-such-tool", "sh", "vorn-nor-this"}),
              "vorn-no-such-tool, vorn-nor-this");
}

TEST(RequiredTools, UnderCiAMissingToolFailsTheTest) {
    for (const char* ci : {"true", "1"}) {
        ScopedCi scoped(ci);
        EXPECT_TRUE(test_support::tools_required()) << ci;
        EXPECT_FATAL_FAILURE(needs_a_missing_tool(),
                             "not installed: vorn-no-such-tool, vorn-nor-this");
        EXPECT_FALSE(reached) << "the test stops there";
    }
    // An empty value, `false` and `0` count like an unset CI. The cast gives all elements of the
    // list one type.
    for (const char* ci : {static_cast<const char*>(nullptr), "", "false", "0"}) {
        ScopedCi scoped(ci);
        EXPECT_FALSE(test_support::tools_required()) << (ci ? ci : "(unset)");
    }
}
