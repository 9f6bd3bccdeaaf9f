// The vendor's web API, the install track intake and the product-web tracking id.
//
//   POST /v3/user/client/token     headers X-App-Key (must be the configured key), X-Client-Sn and
//                                  X-Prod-Id (non-empty), body {"grant_type":"client_credentials",
//                                  "app_secret":…}; answer {"code":0,"msg":"ok","data":
//                                  {"access_token":…,"token_type":"Bearer","expires_in":7200}}.
//   POST /v1/product/series        bearer token; body {"product_id":<number>,"client_sign":…}.
//   POST /v1/crm/ticket/file/upload  bearer token; multipart part "file"; answer data
//                                  {"id":…,"name":…,"size":…,"url":…} (the ticket's attachment).
//   POST /v1/support/tickets       bearer token; body with title, contents, contact_type "email" or
//                                  "mobile" and that member, product_id and ticket_form_id
//                                  numbers, product_version, attachment (array of upload answers'
//                                  data objects, each id one this service handed out); answer
//                                  data {"ticket_id":…}.
//   POST <prefix>/rest/v2/downloader/track?client_sign=…   JSON object; answer {"code":0,"msg":"ok"}.
//   GET  <prefix>/api/v1/prodweb/trk?pid=…&os=…   answer {"code":0,"msg":"ok","data":"<id>"}.
//
// Failures follow the common REST form: HTTP 400 with code 40000 (body not readable), 40001
// (file part missing), 40002 (client headers missing), 40003 (unknown attachment); 401 with 40100
// (token unknown) or 40101 (key or secret wrong); 200 with 40400 for an unknown product's
// tracking id. A listener configured with api_code (or api_codes for the path) answers every such
// request with HTTP 200 and {"code":<that>,"msg":"service busy"} before looking at it, the way a
// failing primary host answers.
#pragma once

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace orb::vendorsim {

class SimState;
struct BoundListener;

void ServeToken(SimState& state, const BoundListener& self, const httplib::Request& req, httplib::Response& res);
void ServeSeries(SimState& state, const BoundListener& self, const httplib::Request& req, httplib::Response& res);
void ServeUpload(SimState& state, const BoundListener& self, const httplib::Request& req, httplib::Response& res);
void ServeTicket(SimState& state, const BoundListener& self, const httplib::Request& req, httplib::Response& res);
void ServeTrack(SimState& state, const BoundListener& self, const httplib::Request& req, httplib::Response& res);
void ServeTrackId(SimState& state, const BoundListener& self, const httplib::Request& req, httplib::Response& res);

}  // namespace orb::vendorsim
