/*
 * Checks that add_icon takes a filled window description and hands back one whose icon is the
 * decoded 512 by 512 RGBA image, with the title, size and resizable flag unchanged.
 */
#include <cstddef>
#include <cstdint>

#include <gtest/gtest.h>

#include "launcher/app/window_icon.hpp"
#include "launcher/ui/viewport.hpp"

namespace {

using launcher::app::IconData;
using launcher::app::ViewportDescription;

TEST(AddIconTest, SetsTheBuiltInIconAsRgba) {
    ViewportDescription viewport;
    viewport.title = "Title";
    viewport.width = 670;
    viewport.height = 450;
    viewport.resizable = false;
    // A 1 by 1 opaque icon is set first, so the size checks below show that it gets replaced.
    viewport.icon = IconData{std::vector<std::uint8_t>(4, 0xff), 1, 1};

    auto decoded = launcher::utils::add_icon(viewport);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    const ViewportDescription& out = *decoded;

    ASSERT_TRUE(out.icon.has_value());
    EXPECT_EQ(out.icon->width, 512);
    EXPECT_EQ(out.icon->height, 512);
    ASSERT_EQ(out.icon->rgba.size(), std::size_t{512} * 512 * 4);
    // The rest of the description is kept.
    EXPECT_EQ(out.title, "Title");
    EXPECT_EQ(out.width, 670);
    EXPECT_EQ(out.height, 450);
    EXPECT_FALSE(out.resizable);

    // The palette's transparency survives: the corner is clear, the middle opaque.
    const auto alpha = [&](int x, int y) { return out.icon->rgba[(y * 512 + x) * 4 + 3]; };
    // Four bytes a pixel, alpha last: (256, 256) reads byte (256 * 512 + 256) * 4 + 3 = 525315.
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(256, 256), 0xff);
}

}  // namespace
