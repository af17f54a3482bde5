/*
 * Small failing functions built on a toy error type show how a failure travels through TRY, keeps
 * its typed value and turns into display, chain and debug text. parse_positive feeds twice and toy
 * feeds chained, so each pair gives one step of propagation to check. Debug text depends on the
 * process environment, so the tests that read it clear or set the backtrace variable first.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "shared/base/error.hpp"

using namespace shared;

namespace {

enum class ToyError { Broken };
// Nothing here calls error_display or error_debug by name: they stand in ToyError's namespace so
// that argument-dependent lookup finds them. Their texts differ on purpose, so a check shows which
// form was used.
std::string error_display(ToyError) {
    return "It broke";
}
std::string error_debug(ToyError) {
    return "Broken";
}

Result<int> parse_positive(int x) {
    if (x < 0) return fail("negative: {}", x);
    return x;
}

Result<int> twice(int x) {
    // On failure TRY returns the error from twice at once, so -1 never reaches the multiplication,
    // while 4 is unwrapped and gives 8.
    int v = TRY(parse_positive(x));
    return v * 2;
}

Status toy(bool broken) {
    if (broken) return fail(Error(ToyError::Broken));
    return {};
}

Status chained() {
    TRY(toy(true));
    return {};
}

}  // namespace

TEST(Error, TryPropagatesOrYields) {
    EXPECT_EQ(*twice(4), 8);
    auto e = twice(-1);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().display(), "negative: -1");
    EXPECT_FALSE(chained());
}

TEST(Error, ModuleErrorsKeepTheirValueAndForms) {
    Error e = chained().error();
    ASSERT_NE(e.get_if<ToyError>(), nullptr);
    EXPECT_EQ(*e.get_if<ToyError>(), ToyError::Broken);
    EXPECT_EQ(e.get_if<IoError>(), nullptr);
    EXPECT_EQ(e.display(), "It broke");
    // With no causes the chain is the debug form, "Broken", not the display text "It broke".
    EXPECT_EQ(e.chain(), "Broken");
}

TEST(Error, ContextAndCausesShowInTheDebugForm) {
    ::unsetenv(BACKTRACE_ENV);
    // context puts its text on top and pushes the toy error down to cause 0; with_cause then adds
    // the I/O error behind it as cause 1.
    Error e = Error(ToyError::Broken).context("Error fetching version manifest");
    e = std::move(e).with_cause(io_error(std::make_error_code(std::errc::connection_refused)));
    EXPECT_EQ(e.display(), "Error fetching version manifest");
    EXPECT_EQ(e.get_if<ToyError>(), nullptr) << "only the top-level error is looked at";
    EXPECT_EQ(e.debug(),
              "Error fetching version manifest\n\nCaused by:\n    0: It broke\n    1: Connection "
              "refused");
}

TEST(Error, BacktraceOnlyWhenEnabled) {
    ::unsetenv(BACKTRACE_ENV);
    EXPECT_EQ(Error::message("x").debug(), "x");
    ::setenv(BACKTRACE_ENV, "1", 1);
    // The trace is taken when the error is built: the variable is already unset again when debug()
    // runs, and the trace still shows.
    Error with = Error::message("x");
    ::unsetenv(BACKTRACE_ENV);
    EXPECT_NE(with.debug().find("Stack backtrace:"), std::string::npos);
    EXPECT_EQ(with.chain(), "x");
}

TEST(Error, IoErrors) {
    Error e = io_error(std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_TRUE(is_io_error(e, std::errc::no_such_file_or_directory));
    EXPECT_FALSE(is_io_error(e, std::errc::permission_denied));
    EXPECT_EQ(background_task_failed().display(), "background task failed");
}
