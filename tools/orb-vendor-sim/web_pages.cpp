/*
 * Provides the HTML of two pages, each returned as one complete document. The banner is fixed text
 * whose script exchanges calls with the program hosting it and leaves the outcome in the document
 * title. The licence page is joined at run time from literals and a repeated block of filler.
 * Neither function keeps state, so repeated calls give the same text.
 */
#include "tools/orb-vendor-sim/web_pages.h"

namespace orb::vendorsim {

std::string BannerPage() {
    // The raw literal ends only at its html delimiter, so quotes and backslashes in the page need
    // no escaping. The offer address is built from location, so it follows the host and port that
    // served the page. The autoopen test accepts the whole parameter only: "?autoopen=1" matches,
    // "?autoopen=10" does not. Promise.resolve lets the host function answer with a plain value or
    // a promise.
    return R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Kestrelvane banner</title>
<style>
html, body { margin: 0; width: 600px; height: 338px; overflow: hidden; font-family: sans-serif; }
body { background: linear-gradient(135deg, #1d3f72 0%, #2f7fb5 60%, #5fc3d9 100%); color: #fff; }
h1 { margin: 64px 48px 8px; font-size: 34px; }
p { margin: 0 48px 24px; font-size: 16px; opacity: .9; }
button { position: absolute; left: 48px; top: 190px; width: 160px; height: 40px; font-size: 15px;
         border: 0; border-radius: 4px; background: #ffb400; color: #1d3f72; cursor: pointer; }
#news { position: absolute; left: 48px; right: 24px; top: 252px; font-size: 14px; opacity: 0;
        transition: opacity .4s; }
body.shown #news { opacity: .9; }
</style></head>
<body>
<h1>Kestrelvane Sample</h1>
<p>Your download is on its way. Meanwhile, see what is new.</p>
<button id="open" type="button">What's new</button>
<div id="news">New in 2.4: a faster start and a smaller download.</div>
<script>
var offer = location.protocol + '//' + location.host + '/web/offer.html?from=banner';
// The installer shows the page: its news appear. The installer's message and the answers to
// the page's requests go to the document title only (tests read it; nobody sees it).
function KVAppInvoke(message) {
  document.body.className = 'shown';
  document.title = 'shown:' + message;
  return 'shown';
}
function openOffer() {
  var request = '{"action":"KV_APP_OPEN_BROWSER","mode":"h5_to_app","session_id":"1234567",' +
                '"version":"1.0","url":"' + offer + '"}';
  if (!window.external || typeof window.external.KVClientFunction !== 'function') {
    document.title = 'reply:none';
    return;
  }
  Promise.resolve(window.external.KVClientFunction(request)).then(function (reply) {
    document.title = 'reply:' + reply;
  });
}
document.getElementById('open').addEventListener('click', openOffer);
if (/[?&]autoopen=1(&|$)/.test(location.search)) openOffer();
</script>
</body></html>
)html";
}

std::string LicencePage() {
    std::string filler;
    // The same twelve clauses go in above and below the privacy heading, so that anchor lies well
    // down the page.
    for (int i = 1; i <= 12; ++i)
        filler += "<p>Clause " + std::to_string(i) +
                  ". The software is provided as it is, without warranty of any kind; see the full terms "
                  "that came with the product.</p>\n";
    // The counter lives in sessionStorage, which outlasts a reload: the first load shows "loaded
    // 1", a jump to #privacy runs no script and leaves it, and a reload shows "loaded 2".
    return R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Licence</title>
<style>
body { margin: 8px 12px; font-family: sans-serif; font-size: 12px; color: #333; background: #fff; }
h2 { font-size: 14px; color: #1d3f72; margin: 8px 0 4px; }
#privacy { margin-top: 40px; }
</style></head>
<body>
<h2 id="license">${product} licence agreement</h2>
)html" + filler +
           R"html(<h2 id="privacy">${brand} privacy policy</h2>
<p>We collect the install statistics the installer reports and nothing else.</p>
)html" + filler +
           R"html(<script>
var loads = Number(sessionStorage.getItem('loads') || '0') + 1;
sessionStorage.setItem('loads', String(loads));
document.title = 'loaded ' + loads;
</script>
</body></html>
)html";
}

}  // namespace orb::vendorsim
