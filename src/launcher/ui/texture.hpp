// Images the window draws as GPU textures, behind a seam: headless tests have no
// OpenGL and hand in a fake or nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <imgui.h>

namespace launcher::app::textures {

struct Texture {
    ImTextureID id = nullptr;
    int width = 0;
    int height = 0;
};

class TextureUploader {
  public:
    virtual ~TextureUploader() = default;
    // An 8-bit grey image of width × height pixels, row by row.
    virtual Texture upload_grey(int width, int height, std::span<const std::uint8_t> pixels) = 0;
    virtual void release(const Texture& texture) = 0;
};

// OpenGL textures with nearest filtering, so a pixel-exact image stays sharp at
// any zoom. Needs the window's GL context current on the calling thread.
std::shared_ptr<TextureUploader> gl_uploader();

}  // namespace launcher::app::textures
