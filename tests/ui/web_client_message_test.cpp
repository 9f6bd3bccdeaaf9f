/*
 * Checks the answers to messages a web page sends to the program. AnswerClientMessage gets the
 * message, the current time and a function that opens an address; the tests pass a function that
 * only records, so no browser starts. Both the reply and the addresses handed to that function are
 * compared.
 */
#include "ui/web_client_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orb::ui {
namespace {

// A fixed time makes the _t value added to each opened address predictable.
constexpr std::int64_t kNow = 1766390400;

// opened lists what the opener was called with, not what it accepted: a refused address is still
// in the list, while the reply says that opening failed.
struct Case {
    const char* name;
    std::string message;
    bool opener_accepts;
    std::string_view reply;
    std::vector<std::string> opened;
};

TEST(WebClientMessageTest, RepliesAndOpenedAddresses) {
    const std::string t = std::to_string(kNow);
    // Keys are matched as text, so their order does not matter but a blank after the colon does. A
    // wrong action or mode gives the unsupported reply; a missing or unacceptable url gives the
    // failed one, without calling the opener. The javascript case needs the raw string delimiter m
    // because its text contains a parenthesis followed by a quote.
    const std::vector<Case> cases = {
        {"https with a query gets &",
         R"({"action":"KV_APP_OPEN_BROWSER","mode":"h5_to_app","url":"https://vendor.test/offer?x=1"})", true,
         kReplyOpened, {"https://vendor.test/offer?x=1&_t=" + t}},
        {"http without a query gets ?", R"({"mode":"h5_to_app","url":"http://vendor.test/a","action":"KV_APP_OPEN_BROWSER"})",
         true, kReplyOpened, {"http://vendor.test/a?_t=" + t}},
        {"browser did not start", R"({"action":"KV_APP_OPEN_BROWSER","mode":"h5_to_app","url":"https://vendor.test/"})",
         false, kReplyOpenFailed, {"https://vendor.test/?_t=" + t}},
        {"other mode", R"({"action":"KV_APP_OPEN_BROWSER","mode":"app_no_resp","url":"https://vendor.test/"})", true,
         kReplyUnsupported, {}},
        {"other action", R"({"action":"KV_APP_SHOW_CONTENT","mode":"h5_to_app","url":"https://vendor.test/"})", true,
         kReplyUnsupported, {}},
        {"keys without quotes are not the action", R"({action:"KV_APP_OPEN_BROWSER",mode:"h5_to_app"})", true,
         kReplyUnsupported, {}},
        {"blank after the colon is not the action", R"({"action": "KV_APP_OPEN_BROWSER","mode":"h5_to_app"})", true,
         kReplyUnsupported, {}},
        {"empty", "", true, kReplyUnsupported, {}},
        {"no url key", R"({"action":"KV_APP_OPEN_BROWSER","mode":"h5_to_app"})", true, kReplyOpenFailed, {}},
        {"url value never closed", R"({"action":"KV_APP_OPEN_BROWSER","mode":"h5_to_app","url":"https://vendor.test/)", true,
         kReplyOpenFailed, {}},
        {"file path", R"({"action":"KV_APP_OPEN_BROWSER","mode":"h5_to_app","url":"/etc/passwd"})", true,
         kReplyOpenFailed, {}},
        {"file scheme", R"({"action":"KV_APP_OPEN_BROWSER","mode":"h5_to_app","url":"file:///etc/passwd"})", true,
         kReplyOpenFailed, {}},
        {"bare scheme", R"({"action":"KV_APP_OPEN_BROWSER","mode":"h5_to_app","url":"http://"})", true, kReplyOpenFailed, {}},
        {"other scheme", R"m({"action":"KV_APP_OPEN_BROWSER","mode":"h5_to_app","url":"javascript:alert(1)"})m", true,
         kReplyOpenFailed, {}},
        {"escaped quote ends the address, nothing unescaped",
         R"({"action":"KV_APP_OPEN_BROWSER","mode":"h5_to_app","url":"https://vendor.test/a\"b"})", true, kReplyOpened,
         {"https://vendor.test/a\\?_t=" + t}},
        {"first url key wins",
         R"({"action":"KV_APP_OPEN_BROWSER","mode":"h5_to_app","url":"https://one.test/","url":"https://two.test/"})", true,
         kReplyOpened, {"https://one.test/?_t=" + t}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> opened;
        const std::string reply = AnswerClientMessage(c.message, kNow, [&](const std::string& address) {
            opened.push_back(address);
            return c.opener_accepts;
        });
        EXPECT_EQ(reply, c.reply) << c.name;
        EXPECT_EQ(opened, c.opened) << c.name;
    }
}

TEST(WebClientMessageTest, OverlongAddressIsNotOpened) {
    // The 20 characters in front come on top of the limit, so the address is too long by exactly
    // those 20.
    const std::string address = "https://vendor.test/" + std::string(kMaxPageAddressBytes, 'a');
    const std::string message = R"({"action":"KV_APP_OPEN_BROWSER","mode":"h5_to_app","url":")" + address + "\"}";
    bool called = false;
    // The assignment also returns true, so an opener that was called would have accepted. The
    // failed reply can therefore only come from the address being refused beforehand.
    EXPECT_EQ(AnswerClientMessage(message, kNow, [&](const std::string&) { return called = true; }), kReplyOpenFailed);
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace orb::ui
