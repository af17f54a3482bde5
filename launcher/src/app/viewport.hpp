// What the native window is opened with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace launcher::app {

// 8-bit RGBA, rows top to bottom.
struct IconData {
    std::vector<std::uint8_t> rgba;
    int width = 0;
    int height = 0;
};

struct ViewportDescription {
    std::string title;
    int width = 0;
    int height = 0;
    bool resizable = true;
    std::optional<IconData> icon;
};

}  // namespace launcher::app
