// The text messages exchanged between the embedded pages and the installer: the message handed
// to the banner page's "KVAppInvoke" function, and the answer to a page's
// window.external.KVClientFunction(message) call. Messages are JSON-shaped texts written as
// fixed strings and read by plain text search (no JSON reader), so a page sees exactly these
// bytes. Pure functions: no state, safe on any thread.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace orb::ui {

// Argument of the banner page's "KVAppInvoke" once the banner is ready.
inline constexpr std::string_view kShowContentMessage =
    R"({"action":"KV_APP_SHOW_CONTENT","mode":"app_no_resp","session_id":"1234567","version":"1.0","params":{}})";

// Replies to a page. The replies spell "sesssion_id" with three s: pages already read that key.
inline constexpr std::string_view kReplyOpened =
    R"({"status":200,"msg":"","sesssion_id":"1234567","action":"KV_APP_OPEN_BROWSER","result":"ok"})";
inline constexpr std::string_view kReplyOpenFailed =
    R"({"status":500,"msg":"","sesssion_id":"1234567","action":"KV_APP_OPEN_BROWSER","result":"open url err"})";
inline constexpr std::string_view kReplyUnsupported =
    R"({"status":404,"msg":"","sesssion_id":"1234567","action":"KV_APP_OPEN_BROWSER","result":"unsupported method"})";

// Longest address a page may hand over; a longer one is not opened (reply 500). Browsers and
// servers refuse far shorter addresses, and it keeps what a page sends out of log lines whole.
inline constexpr std::size_t kMaxPageAddressBytes = 8192;

// The address of an open-browser request: the text between the first "url":" and the next
// double quote, as it stands (no unescaping); empty when either is missing.
std::string PageMessageAddress(std::string_view message);

// The address with the cache-busting parameter: "?" (no "?" in it yet) or "&", "_t=" and
// now_seconds in decimal.
std::string WithCacheBuster(std::string_view address, std::int64_t now_seconds);

// Opens an address in the user's browser; true when the browser was started.
using PageAddressOpener = std::function<bool(const std::string& address)>;

// Answers one KVClientFunction message: a request carrying "action":"KV_APP_OPEN_BROWSER" and
// "mode":"h5_to_app" whose address is an http(s) address gets it opened (with the cache buster)
// through open, and kReplyOpened or kReplyOpenFailed as open answers; a request whose address is
// missing, not http(s) or too long gets kReplyOpenFailed and opens nothing; any other message
// (another action or mode, malformed, empty) gets kReplyUnsupported.
std::string AnswerClientMessage(std::string_view message, std::int64_t now_seconds, const PageAddressOpener& open);

}  // namespace orb::ui
