#include "launcher/app/qr_code.hpp"

#include <exception>

#include <stb/stb_image_write.h>
#include <qrcodegen/qrcodegen.hpp>

namespace launcher::app::qr_code {

std::optional<GreyImage> render(std::string_view link) {
    if (link.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string text(link);
    std::optional<qrcodegen::QrCode> code;
    try {
        // No boost of the level: the code stays at M whatever room is left.
        code.emplace(qrcodegen::QrCode::encodeSegments(
            qrcodegen::QrSegment::makeSegments(text.c_str()), qrcodegen::QrCode::Ecc::MEDIUM,
            qrcodegen::QrCode::MIN_VERSION, qrcodegen::QrCode::MAX_VERSION, -1, false));
    } catch (const std::exception&) {
        return std::nullopt;  // too long for any version
    }
    const int modules = code->getSize();
    GreyImage image;
    image.size = (modules + 2 * QUIET_MODULES) * MODULE_PIXELS;
    image.pixels.assign(static_cast<std::size_t>(image.size) * image.size, 255);
    for (int y = 0; y < modules; ++y)
        for (int x = 0; x < modules; ++x) {
            if (!code->getModule(x, y)) continue;
            const int px = (x + QUIET_MODULES) * MODULE_PIXELS;
            const int py = (y + QUIET_MODULES) * MODULE_PIXELS;
            for (int dy = 0; dy < MODULE_PIXELS; ++dy)
                for (int dx = 0; dx < MODULE_PIXELS; ++dx)
                    image.pixels[static_cast<std::size_t>(py + dy) * image.size + px + dx] = 0;
        }
    return image;
}

std::string encode_png(const GreyImage& image) {
    std::string out;
    stbi_write_png_to_func(
        [](void* context, void* data, int size) {
            static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                                       static_cast<std::size_t>(size));
        },
        &out, image.size, image.size, 1, image.pixels.data(), image.size);
    return out;
}

std::optional<textures::Texture> LinkTexture::show(std::string_view link) {
    if (link_ && *link_ == link) return texture_;
    clear();
    link_ = std::string(link);
    if (auto image = render(link)) {
        png_ = encode_png(*image);
        texture_ = uploader_ ? uploader_->upload_grey(image->size, image->size, image->pixels)
                             : textures::Texture{nullptr, image->size, image->size};
    }
    return texture_;
}

void LinkTexture::clear() {
    if (texture_ && uploader_ && texture_->id != nullptr) uploader_->release(*texture_);
    texture_.reset();
    link_.reset();
    png_.clear();
}

}  // namespace launcher::app::qr_code
