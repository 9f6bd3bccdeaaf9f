// The analytics intake: POST /sa?project=… with the form body "data_list=<records>&gzip=1",
// where the records are a JSON array, gzip-compressed when gzip=1, then Base64, then
// percent-encoded. The form is decoded as any form body is ('+' is a blank), so a client that
// leaves '+' or '/' of the Base64 text unencoded is caught here. The journal gets "project",
// "gzip", "records" (the decoded array) and "count", or "error" saying which step failed.
// Answers: 200 with an empty body; 400 when the body does not decode; a listener's
// analytics_status replaces the status (the records are still decoded and journalled).
#pragma once

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace orb::vendorsim {

class SimState;
struct BoundListener;

void ServeAnalytics(SimState& state, const BoundListener& self, const httplib::Request& req, httplib::Response& res);

}  // namespace orb::vendorsim
