/*
 * Turns a page's message into one of three fixed replies. AnswerClientMessage looks for both
 * markers, cuts out the address with PageMessageAddress, checks it, and gives it to the opener
 * with WithCacheBuster's parameter added.
 */
#include "ui/web_client_message.h"

#include "app/log.h"
#include "app/text_util.h"
#include "platform/text.h"

namespace orb::ui {
namespace {

// Matched byte for byte: a message with a space after the colon is not recognised and gets
// kReplyUnsupported.
constexpr std::string_view kOpenBrowserAction = R"("action":"KV_APP_OPEN_BROWSER")";
constexpr std::string_view kPageToAppMode = R"("mode":"h5_to_app")";
constexpr std::string_view kUrlKey = R"("url":")";
// What a log line keeps of a text a page sent.
constexpr std::size_t kLoggedPageText = 256;

}  // namespace

std::string PageMessageAddress(std::string_view message) {
    const std::size_t key = message.find(kUrlKey);
    if (key == std::string_view::npos) return {};
    // kUrlKey ends with the value's opening quote, so start is the first byte of the value: in
    // {"url":"abc"} key is 1, start 8 and end 11.
    const std::size_t start = key + kUrlKey.size();
    const std::size_t end = message.find('"', start);
    if (end == std::string_view::npos) return {};
    return std::string(message.substr(start, end - start));
}

std::string WithCacheBuster(std::string_view address, std::int64_t now_seconds) {
    std::string out(address);
    // At 5 seconds, "x" becomes "x?_t=5" and "x?a=1" becomes "x?a=1&_t=5".
    out += out.find('?') == std::string::npos ? "?" : "&";
    out += "_t=" + ToDecimal(now_seconds);
    return out;
}

std::string AnswerClientMessage(std::string_view message, std::int64_t now_seconds, const PageAddressOpener& open) {
    if (message.find(kOpenBrowserAction) == std::string_view::npos || message.find(kPageToAppMode) == std::string_view::npos)
        return std::string(kReplyUnsupported);
    const std::string address = PageMessageAddress(message);
    if (address.size() > kMaxPageAddressBytes || !IsHttpUrl(address)) {
        ORB_LOG_WARN("page asked to open url=[%s], not a web address.",
                     LogText(platform::Utf16Truncate(address, kLoggedPageText)).c_str());
        return std::string(kReplyOpenFailed);
    }
    // An empty opener counts as a failed open; calling an empty std::function would throw.
    const bool opened = open && open(WithCacheBuster(address, now_seconds));
    return std::string(opened ? kReplyOpened : kReplyOpenFailed);
}

}  // namespace orb::ui
