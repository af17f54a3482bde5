// NSOpenPanel on macOS; built only there.
#include "shared/platform/file_dialog.hpp"

#import <AppKit/AppKit.h>

#include <string>

namespace shared::platform {

Result<std::optional<std::filesystem::path>> choose_file(std::string_view title) {
    @autoreleasepool {
        NSOpenPanel* panel = [NSOpenPanel openPanel];
        const std::string title_text(title);
        panel.message = [NSString stringWithUTF8String:title_text.c_str()];
        panel.canChooseFiles = YES;
        panel.canChooseDirectories = NO;
        panel.allowsMultipleSelection = NO;
        if ([panel runModal] != NSModalResponseOK || panel.URL == nil)
            return std::optional<std::filesystem::path>{};
        return std::optional<std::filesystem::path>(
            std::filesystem::path(panel.URL.path.UTF8String));
    }
}

}  // namespace shared::platform
