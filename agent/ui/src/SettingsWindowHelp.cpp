// The window's help item and the web-page opener. Only web addresses and our
// own help files are handed to the desktop's URL handler (never a shell), so
// a text that reaches here from a preset, a message or a script cannot make
// the desktop run or open anything else.
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "shared/KestromLogger.h"
#include "ui/SettingsWindowController.h"

namespace ui {

namespace {

bool isWebAddress(std::string_view text) {
    const std::size_t colon = text.find("://");
    if (colon == std::string_view::npos) return false;
    std::string scheme(text.substr(0, colon));
    for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https") return false;
    const std::string_view rest = text.substr(colon + 3);
    if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return false;  // no host
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

// The file's canonical path when it is a regular file inside the folder.
std::optional<std::filesystem::path> helpFile(std::string_view text, const std::string& helpFolder) {
    namespace fs = std::filesystem;
    if (helpFolder.empty() || text.empty() || text.front() != '/') return std::nullopt;
    std::error_code error;
    const fs::path folder = fs::canonical(helpFolder, error);
    if (error) return std::nullopt;
    const fs::path file = fs::canonical(fs::path(text), error);
    if (error || !fs::is_regular_file(file, error)) return std::nullopt;
    const fs::path relative = file.lexically_relative(folder);
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    return file;
}

}  // namespace

std::string fileURLForPath(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            url += char(c);
        } else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 15];
        }
    }
    return url;
}

void SettingsWindowController::closeIntroWindow() {
    if (mContext.postDistributed) mContext.postDistributed("LumivoCloseIntroWindow");
}

void SettingsWindowController::help() {
    closeIntroWindow();
    if (mContext.forZandoro && mContext.forZandoro())
        gotowebpage(kZandoroHelpPage);
    else if (mContext.forFenno && mContext.forFenno())
        gotowebpage(kFennoHelpPage);
    else
        gotowebpage(kStandardHelpPage);
}

void SettingsWindowController::gotowebpage(const std::string& address) {
    if (!mContext.openURL) return;
    if (isWebAddress(address)) {
        mContext.openURL(address);
        return;
    }
    if (std::optional<std::filesystem::path> file = helpFile(address, mContext.helpFolder)) {
        mContext.openURL(fileURLForPath(file->string()));
        return;
    }
    KestromLog("gotowebpage: not opening %@ (neither a web address nor one of our help files)", address);
}

}  // namespace ui
