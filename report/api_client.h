// Calls of the vendor's web API: the access token, the common POST with its fallback host, and
// the product series notice sent at startup.
#pragma once
#include <string>
#include <vector>

namespace orb {

// POST of body to the primary API host + path; when the answer's integer "code" is not 0 (or
// missing, or the answer is not JSON) the same request goes to the secondary host and that
// answer is returned, whatever it is.
std::string PostApi(const std::string& path, const std::vector<std::string>& headerLines, const std::string& body);

// The access token for the product, client sign and product version; empty on failure.
std::string GetApiToken(const std::string& productId, const std::string& clientSign, const std::string& productVersion);

// Posts the product series notice (product id, client sign) with a fresh token; true when the
// service answered "code" 0.
bool PostProductSeries(const std::string& productId, const std::string& clientSign);

// The integer "code" of an API answer; false when the answer has none.
bool ApiAnswerCode(const std::string& answer, int& code);

// The "access_token" of data in a token answer whose "code" is 0; empty otherwise.
std::string ApiAnswerToken(const std::string& answer);
// The answer as it may be written to the log: an "access_token" value is replaced by "***".
std::string MaskedAnswer(const std::string& answer);

}  // namespace orb
