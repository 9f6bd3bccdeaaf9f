// The HTTP DNS service, on TLS listeners only:
//   GET /resolve?type=1&short=1&uid=<account id>&ak=<access key id>&name=<host>&ts=<seconds>&key=<sig>
// with sig = lower-case hexadecimal SHA-256 of account id + secret + ts + host + access key id.
// Answers (as such services do): short=1 gives a JSON array of address strings, for example
// ["127.0.0.2","127.0.0.3"], and [] for an unknown host; without short=1 an object
// {"host":…,"ips":[…],"ttl":…}. A wrong account or key id, a wrong signature or a ts further
// than max_skew seconds from now answers 403 {"code":"InvalidSignature"|"InvalidAccount"|
// "RequestExpired"}; a missing name 400 {"code":"MissingArgument"}. A listener's resolve_status
// replaces the whole answer with that status and an empty body (a resolver that is down).
#pragma once

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace orb::vendorsim {

class SimState;
struct BoundListener;

void ServeResolve(SimState& state, const BoundListener& self, const httplib::Request& req, httplib::Response& res);

}  // namespace orb::vendorsim
