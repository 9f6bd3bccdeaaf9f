# Shell helpers shared by scripts/demo and bench/silent_install.sh: the vendor simulator serving
# one signed sample package, and an installer branded for it. Source this file; it sets no
# shell options of its own.
#
#   sample_service_start BUILD FOLDER PACKAGE [FAULTS_JSON]
#       starts orb-vendor-sim with FOLDER/sim.json and FOLDER/journal.jsonl: a plain listener on a
#       free 127.0.0.1 port for everything, and an https one (certificates of a throwaway CA
#       made in FOLDER/tls) for the analytics intake, which the installer reaches over https
#       only; sets SAMPLE_SIM_PID, SAMPLE_BASE (http://127.0.0.1:PORT), SAMPLE_TLS_PORT and
#       SAMPLE_CA. FAULTS_JSON is the package's "faults" object (default {}).
#   sample_service_stop
#   sample_installer_brand BUILD REPO FOLDER OUT
#       writes FOLDER/product.xml and FOLDER/settings.xml from the repository's resources with
#       every service address at SAMPLE_BASE (analytics at SAMPLE_TLS_PORT, trusting SAMPLE_CA)
#       and the sample's public key trusted, then brands OUT from BUILD's generic installer.
#   sample_sandbox_env ROOT
#       prints the NAME=VALUE words of a private tree under ROOT (ORB_SYSROOT=ROOT/root,
#       HOME=ROOT/home, TMPDIR=ROOT/tmp and the XDG folders), one per line.

SAMPLE_PACKAGE_PATH=/packages/kestrelvane-sample-setup

sample_service_start() {
  local build=$1 folder=$2 package=$3 faults=${4:-"{}"}
  local pkg='${base}'"$SAMPLE_PACKAGE_PATH"
  local md5='${md5:'"$SAMPLE_PACKAGE_PATH"'}'
  local size='${size:'"$SAMPLE_PACKAGE_PATH"'}'
  local base='${base}'
  mkdir -p "$folder/tls"
  sample_make_certificates "$folder/tls" || return 1
  printf '%s\n' \
    '{' \
    '  "listeners": [{"name": "a", "address": "127.0.0.1", "port": 0},' \
    '                {"name": "t", "address": "127.0.0.1", "port": 0,' \
    '                 "tls": {"cert": "tls/server.pem", "key": "tls/server.key"}}],' \
    "  \"packages\": [{\"path\": \"$SAMPLE_PACKAGE_PATH\", \"file\": \"$package\", \"faults\": $faults}]," \
    '  "runtimes": [{"product_id": "1234", "appid": "kvsample", "channel": "web",' \
    '    "runtime": {"name": "Kestrelvane Sample", "version": "2.4.1", "process_name": "kestrelvane-sample",' \
    "      \"download_url\": \"$pkg\", \"download_url_x64\": \"$pkg\"," \
    "      \"md5\": \"$md5\", \"md5_64\": \"$md5\", \"filesize\": \"$size\"," \
    '      "languages": "English,Deutsch,Français,Español",' \
    "      \"install_url\": \"$base/web/thanks.html\", \"install_error_url\": \"$base/web/help.html\"," \
    "      \"banner_url\": \"$base/web/banner.html\"," \
    "      \"user_agreement_url\": \"$base/legal/eula.html\", \"privacy_agreement_url\": \"$base/legal/privacy.html\"}}]," \
    '  "api": {"track_ids": {"1234": "kvtrk-1234-demo"}}' \
    '}' > "$folder/sim.json"
  "$build/tools/orb-vendor-sim/orb-vendor-sim" --config "$folder/sim.json" --journal "$folder/journal.jsonl" \
    > "$folder/ready.json" 2> "$folder/stderr.txt" &
  SAMPLE_SIM_PID=$!
  local i
  for i in $(seq 100); do
    grep -q '"event":"ready"' "$folder/ready.json" 2>/dev/null && break
    kill -0 "$SAMPLE_SIM_PID" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q '"event":"ready"' "$folder/ready.json" 2>/dev/null; then
    cat "$folder/stderr.txt" >&2
    echo "the vendor simulator did not start" >&2
    return 1
  fi
  SAMPLE_BASE=$(grep -o '"url":"[^"]*"' "$folder/ready.json" | head -n 1 | cut -d'"' -f4)
  SAMPLE_TLS_PORT=$(grep -o '"name":"t","address":"[^"]*","port":[0-9]*' "$folder/ready.json" | grep -o '[0-9]*$')
  SAMPLE_CA="$(cd "$folder/tls" && pwd)/ca.pem"
}

# A CA and a server certificate for 127.0.0.1 and 127.0.0.2 (P-256, two days), in FOLDER.
sample_make_certificates() {
  local dir=$1
  {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
      -subj "/CN=ORB demo CA" -keyout "$dir/ca.key" -out "$dir/ca.pem" &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
      -keyout "$dir/server.key" -out "$dir/server.csr" &&
    printf 'subjectAltName=IP:127.0.0.1,IP:127.0.0.2\nbasicConstraints=CA:FALSE\n' > "$dir/server.ext" &&
    openssl x509 -req -days 2 -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
      -extfile "$dir/server.ext" -out "$dir/server.pem"
  } > "$dir/openssl.log" 2>&1 || { cat "$dir/openssl.log" >&2; echo "could not make the certificates" >&2; return 1; }
}

sample_service_stop() {
  if [ -n "${SAMPLE_SIM_PID:-}" ]; then
    kill "$SAMPLE_SIM_PID" 2>/dev/null && wait "$SAMPLE_SIM_PID" 2>/dev/null || true
    SAMPLE_SIM_PID=""
  fi
}

sample_installer_brand() {
  local build=$1 repo=$2 folder=$3 out=$4
  local key="$build/tools/sample-package/sample-signing-key.pub.pem"
  mkdir -p "$folder"
  sed "s|http://127.0.0.1:18480|$SAMPLE_BASE|g" "$repo/resources/product.xml" > "$folder/product.xml"
  sed -e "s|http://127.0.0.[12]:18480|$SAMPLE_BASE|g" \
      -e "s|<trusted_public_keys></trusted_public_keys>|<trusted_public_keys>$key</trusted_public_keys>|" \
      -e "s|<analytics_port>[0-9]*</analytics_port>|<analytics_port>$SAMPLE_TLS_PORT</analytics_port>|" \
      -e "s|<extra_ca_file></extra_ca_file>|<extra_ca_file>$SAMPLE_CA</extra_ca_file>|" \
      "$repo/resources/settings.xml" > "$folder/settings.xml"
  if ! grep -q "<trusted_public_keys>$key<" "$folder/settings.xml"; then
    echo "could not name the sample key in the settings" >&2
    return 1
  fi
  "$build/tools/orb-brand/orb-brand" --base "$build/app/startup/kvorb" --product "$folder" --out "$out"
}

sample_sandbox_env() {
  local root=$1
  printf '%s\n' "ORB_SYSROOT=$root/root" "HOME=$root/home" "TMPDIR=$root/tmp" \
    "XDG_STATE_HOME=$root/home/.local/state" "XDG_DATA_HOME=$root/home/.local/share" \
    "XDG_CONFIG_HOME=$root/home/.config" "XDG_CACHE_HOME=$root/home/.cache" \
    "XDG_DESKTOP_DIR=$root/home/Desktop"
}
