// Package files: GET and HEAD of every configured package path, with byte ranges, Last-Modified
// and the faults configured per package.
//
// Answers without faults: 200 with the whole file, or 206 with "Content-Range: bytes a-b/size"
// for one satisfiable range ("bytes=a-b", "bytes=a-", "bytes=-n"; b is capped at the end); a
// range starting at or past the end gets 416 with "Content-Range: bytes */size"; a header with
// several ranges is ignored (200, whole file), as the protocol allows. A header the HTTP layer
// cannot read at all (another unit, no numbers) is answered 416 by that layer before this code
// runs.
// Every answer carries Content-Length, "Accept-Ranges: bytes" and Last-Modified.
//
// Faults, applied in this order:
//   redirects   the package path answers the first step with its status and a Location to
//               "/redirect/1<path>", which answers the second step, and so on; the last hop
//               serves the file. Location forms: absolute (this listener's base URL),
//               other_listener (another listener's base URL), host_relative ("/redirect/…") and
//               relative ("../" once per folder of the request path, then "redirect/…").
//   fail_first  the first K requests reaching the file (counted over all listeners, GET and
//               HEAD alike, redirect hops not counted) answer 503 with "Retry-After: 1".
//   error_content_type  200 with a short error page and this Content-Type.
//   ignore_range        ranges are ignored: 200 and the whole file, no Accept-Ranges.
//   wrong_content_range 206 with the requested bytes, but Content-Range names the range one
//                       byte further on.
//   chunked     an HTTP/1.1 request gets "Transfer-Encoding: chunked" instead of a length; an
//               HTTP/1.0 request gets the plain answer (what such a peer does for old clients).
//   rate_limit  the body of each answer is paced to this many bytes per second.
//   stall_after / stall_ms  after that many body bytes the answer pauses for stall_ms.
//   drop_after  after that many body bytes of an answer the connection is closed.
// A listener named in size_by_listener serves that length (and its Content-Range totals) instead.
#pragma once

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace orb::vendorsim {

class SimState;
struct BoundListener;

// False when the path is neither a package nor one of its redirect hops.
bool ServePackage(SimState& state, const BoundListener& self, const httplib::Request& req, httplib::Response& res);

}  // namespace orb::vendorsim
