# nginx for the bench scripts: a server on a free loopback port with its own configuration,
# logs and temporary folders under the script's work folder. Sourced, not run.
#
#   . "$here/lib/nginx.sh"
#   nginx_start WORK ROOT [LINE...]  serves ROOT; each LINE goes into the server block as it
#                                    stands (e.g. 'location /slow/ { limit_rate 4m; }');
#                                    sets nginx_pid, nginx_port and nginx_base
#                                    (http://127.0.0.1:PORT); fails when it does not answer
#   nginx_access_log=1               before nginx_start: every request is logged to
#                                    WORK/logs/access.log as
#                                    uri status body-bytes-sent "range" user-agent
#   nginx_reopen_logs                after the access log was emptied
#   nginx_stop                       graceful stop, KILL after 5 s; safe to call again
#
# Runs as root only with "user root;" so that its workers can read files under TMPDIR.

nginx_pid=""
nginx_port=""
nginx_base=""
nginx_access_log=${nginx_access_log:-0}

nginx_start() {  # WORK ROOT [LINE...]
  local work=$1 root=$2 user_line="" log_lines="access_log off;"
  shift 2
  mkdir -p "$work/nginx" "$work/logs"
  nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  if [ "$nginx_access_log" = 1 ]; then
    log_lines="log_format bench '\$request_uri \$status \$body_bytes_sent \"\$http_range\" \$http_user_agent';
  access_log $work/logs/access.log bench;"
  fi
  {
    cat <<EOC
$user_line
worker_processes 4;
pid $work/nginx/nginx.pid;
error_log $work/logs/error.log warn;
events { worker_connections 256; }
http {
  $log_lines
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 5;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nginx_port;
    root $root;
EOC
    local line
    for line in "$@"; do echo "    $line"; done
    echo "  }"
    echo "}"
  } > "$work/nginx/nginx.conf"
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon on;' || return 1
  local _
  for _ in $(seq 50); do [ -s "$work/nginx/nginx.pid" ] && break; sleep 0.1; done
  nginx_pid=$(cat "$work/nginx/nginx.pid" 2>/dev/null || true)
  [ -n "$nginx_pid" ] || { echo "nginx did not start (see $work/logs/error.log)" >&2; return 1; }
  nginx_base="http://127.0.0.1:$nginx_port"
  local _try
  for _try in $(seq 50); do
    curl -s -o /dev/null "$nginx_base/" && return 0
    sleep 0.1
  done
  echo "nginx does not answer on $nginx_base" >&2
  return 1
}

nginx_reopen_logs() { [ -z "$nginx_pid" ] || kill -USR1 "$nginx_pid"; }

nginx_stop() {
  if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    local _
    for _ in $(seq 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nginx_pid" 2>/dev/null || true
  fi
  nginx_pid=""
}
