#!/usr/bin/env bash
# orb_fetch_libraries.sh ORB_FETCH
# The engine's tool maps only the libraries the engine uses: none of the desktop's (GLib, GIO)
# and none that the distribution's shared libcurl brings (GnuTLS, p11-kit, LDAP, Kerberos, SASL,
# SSH, RTMP, IDN, PSL, HTTP/2, brotli, zstd), which would be loaded and initialised in every
# process that downloads.
set -euo pipefail
tool=$1
[ -x "$tool" ] || { echo "orb_fetch_libraries: $tool is not built" >&2; exit 1; }
libs=$(ldd "$tool" | awk '{print $1}')
bad=$(echo "$libs" | grep -E '^lib(glib-2|gio-2|gobject-2|gmodule-2|gnutls|p11-kit|curl|ldap|lber|gssapi|krb5|sasl2|ssh|rtmp|idn2|psl|nghttp2|brotli|zstd)' || true)
if [ -n "$bad" ]; then
  echo "orb_fetch_libraries: $tool maps libraries the engine does not use:" $bad >&2
  exit 1
fi
echo "orb_fetch_libraries: $(echo "$libs" | wc -l) libraries, none beyond the engine's"
