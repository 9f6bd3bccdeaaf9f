// The vendor's web pages opened after an install (jump pages and the thank-you page, with a
// query naming the client and the install), the package page and the install-error help page,
// and the browser they are opened in.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace orb {

// After trimming blanks: "http://" with more after it, or "https://" with more after it.
bool IsValidPageUrl(const std::string& url);
// The URL, then "&" when it holds a "?" already or "?" when not, then the query.
std::string AppendQuery(const std::string& url, const std::string& query);
// "client_sign=<sign>&m_nProductID=<id>&installtime=<seconds>&product_version=<version>",
// values inserted as they are.
std::string FollowUpQuery(const std::string& client_sign, const std::string& product_id, std::int64_t install_time,
                          const std::string& product_version);
// The jump pages of the run: the server's list when it has one, else the embedded one; split at
// ";", trimmed, empty pieces left out.
std::vector<std::string> JumpPages(const std::string& server_list, const std::string& embedded_list);

// Opens a web address (IsValidPageUrl) in the preferred browser, else through xdg-open, as the
// desktop user; the shell-like result code of the start (31 when the text is no web address).
int OpenWebPageCode(const std::string& url);
// Whether OpenWebPageCode started a browser.
inline bool OpenWebPage(const std::string& url) { return OpenWebPageCode(url) > 32; }

// The first browser found on PATH, in this order: google-chrome, google-chrome-stable,
// chromium, firefox, opera. Empty when none.
std::string FindPreferredBrowser();

}  // namespace orb
