/*
 * Uploads grey images as OpenGL textures and deletes them again, behind the TextureUploader
 * interface. Each grey byte is widened to an opaque RGBA pixel, and the texture's number travels
 * inside ImGui's texture handle until release takes it out again. Uploading needs a current OpenGL
 * context on the calling thread.
 */
#include "launcher/ui/texture.hpp"

#include <cstdint>
#include <vector>

#include <GL/gl.h>
#include <GLFW/glfw3.h>

namespace launcher::app::textures {

namespace {

class GlUploader final : public TextureUploader {
  public:
    Texture upload_grey(int width, int height, std::span<const std::uint8_t> pixels) override {
        // RGBA: a core profile shows a one-channel texture as red.
        std::vector<std::uint8_t> rgba(pixels.size() * 4);
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            // A grey value of 90 becomes 90, 90, 90, 255.
            rgba[4 * i] = rgba[4 * i + 1] = rgba[4 * i + 2] = pixels[i];
            rgba[4 * i + 3] = 255;
        }
        GLint bound = 0;
        // The previous binding is restored below, so uploading between other drawing does not
        // change its texture.
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
        GLuint id = 0;
        glGenTextures(1, &id);
        glBindTexture(GL_TEXTURE_2D, id);
        // The default minifying filter expects mipmaps; with only level 0 uploaded, the texture
        // would be incomplete.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     rgba.data());
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
        return {reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(id)), width, height};
    }

    void release(const Texture& texture) override {
        // The handle holds the texture's number, not an address.
        const auto id = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(texture.id));
        // The window (and its context) may already be gone at exit.
        if (id != 0 && glfwGetCurrentContext() != nullptr) glDeleteTextures(1, &id);
    }
};

}  // namespace

std::shared_ptr<TextureUploader> gl_uploader() {
    return std::make_shared<GlUploader>();
}

}  // namespace launcher::app::textures
