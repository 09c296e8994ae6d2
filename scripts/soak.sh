#!/usr/bin/env bash
# Long run of the media server with two clients, checking that nothing leaks
# and nothing is lost:
#   - one client streams "vid_" (30 frames of 16 KiB a second) and "imu_"
#     through burst_relay, a lossy link with 1% loss and a 3 s burst of 30%
#     loss every 30 s, for the whole run; its echo must come back intact;
#   - one client reconnects over and over (a 2-second stream each time,
#     straight to the server); every one of its runs must succeed.
# Every SAMPLE_SECONDS the server's and the streaming client's RSS and open
# file descriptors go to build/soak/samples.csv. The run fails when a byte is
# lost, a reconnect fails, or either process grows: RSS in the last quarter
# more than GROWTH_MIB above the second quarter, or descriptors above their
# second-quarter count (the first quarter is warm-up).
#   scripts/soak.sh 20
set -euo pipefail
minutes=${1:?usage: soak.sh MINUTES}
sample_seconds=${SAMPLE_SECONDS:-5}
growth_mib=${GROWTH_MIB:-16}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${BUILD_DIR:-build/release}
out=build/soak
mkdir -p "$out"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target nalo-media-server quicclient burst_relay
server_bin="$build/tools/mediaserver/nalo-media-server"
client_bin="$build/tools/quicclient/quicclient"
relay_bin="$build/bench/load/burst_relay"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# Waits (bounded) for "key=" in a file and prints its value.
read_key() { # file key
  for _ in $(seq 100); do
    if grep -q "^$2=" "$1" 2>/dev/null; then
      grep "^$2=" "$1" | head -n 1 | cut -d= -f2-
      return 0
    fi
    sleep 0.1
  done
  echo "soak: no $2= in $1" >&2
  return 1
}

"$server_bin" --quiet >"$out/server.out" 2>"$out/server.err" &
server_pid=$!
pids+=("$server_pid")
server_port=$(read_key "$out/server.out" port)
ca=$(read_key "$out/server.out" ca)

"$relay_bin" "$server_port" --loss 0.01 --burst-loss 0.3 --every 30 --burst 3 >"$out/relay.out" &
relay_pid=$!
pids+=("$relay_pid")
relay_port=$(read_key "$out/relay.out" port)

seconds=$((minutes * 60))
"$client_bin" stream 127.0.0.1 "$relay_port" --rate 30 --frame-size 16384 --imu-rate 100 \
  --duration "$seconds" --ca "$ca" --json >"$out/stream.json" 2>"$out/stream.err" &
stream_pid=$!
pids+=("$stream_pid")

reconnects=0
reconnect_failures=0
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
fd_count() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }

echo "seconds,server_rss_kib,server_fds,client_rss_kib,client_fds,reconnects" >"$out/samples.csv"
start=$(date +%s)
next_sample=$start
while kill -0 "$stream_pid" 2>/dev/null; do
  if "$client_bin" stream 127.0.0.1 "$server_port" --rate 30 --frame-size 4096 --imu-rate 50 --duration 2 \
    --ca "$ca" --json >"$out/reconnect.json" 2>>"$out/reconnect.err"; then
    reconnects=$((reconnects + 1))
  else
    reconnect_failures=$((reconnect_failures + 1))
    cp "$out/reconnect.json" "$out/reconnect-failed-$reconnect_failures.json"
  fi
  now=$(date +%s)
  if [ "$now" -ge "$next_sample" ]; then
    echo "$((now - start)),$(rss_kib "$server_pid"),$(fd_count "$server_pid"),$(rss_kib "$stream_pid"),$(fd_count "$stream_pid"),$reconnects" >>"$out/samples.csv"
    next_sample=$((now + sample_seconds))
  fi
done
stream_status=0
wait "$stream_pid" || stream_status=$?

# Growth check over the samples: second quarter against the last quarter.
# Rows where either process was not (or no longer) there are left out.
verdict=$(awk -F, -v growth="$growth_mib" 'BEGIN { n = 0 }
  NR > 1 && $2 > 0 && $4 > 0 { t[n] = $1; srss[n] = $2; sfd[n] = $3; crss[n] = $4; cfd[n] = $5; n++ }
  function maxof(a, from, to,   i, m) { m = 0; for (i = from; i < to; i++) if (a[i] > m) m = a[i]; return m }
  END {
    if (n < 8) { print "too few samples (" n ")"; exit }
    q = int(n / 4)
    printf "RSS server KiB: start %d, middle %d, end %d; client KiB: start %d, middle %d, end %d (at %d, %d, %d s)\n",
      srss[0], srss[int(n / 2)], srss[n - 1], crss[0], crss[int(n / 2)], crss[n - 1], t[0], t[int(n / 2)], t[n - 1]
    printf "fds server: start %d, middle %d, end %d; client: start %d, middle %d, end %d\n",
      sfd[0], sfd[int(n / 2)], sfd[n - 1], cfd[0], cfd[int(n / 2)], cfd[n - 1]
    bad = ""
    if (maxof(srss, 3 * q, n) > maxof(srss, q, 2 * q) + growth * 1024) bad = bad " server-RSS-grew"
    if (maxof(crss, 3 * q, n) > maxof(crss, q, 2 * q) + growth * 1024) bad = bad " client-RSS-grew"
    if (maxof(sfd, 3 * q, n) > maxof(sfd, q, 2 * q)) bad = bad " server-fds-grew"
    if (maxof(cfd, 3 * q, n) > maxof(cfd, q, 2 * q)) bad = bad " client-fds-grew"
    print (bad == "" ? "flat" : "GREW:" bad)
  }' "$out/samples.csv")
echo "$verdict"
kill -INT "$relay_pid" 2>/dev/null || true
wait "$relay_pid" 2>/dev/null || true
echo "relay: $(tail -n 1 "$out/relay.out")"
echo "streaming client (exit $stream_status): $(cat "$out/stream.json")"
echo "reconnecting client: $reconnects runs ok, $reconnect_failures failed"

failed=0
if [ "$stream_status" -ne 0 ]; then echo "soak: the streaming client failed (bytes lost or connection lost)"; failed=1; fi
if [ "$reconnect_failures" -ne 0 ]; then echo "soak: reconnects failed"; failed=1; fi
if ! tail -n 1 <<<"$verdict" | grep -q '^flat$'; then echo "soak: memory or descriptors grew"; failed=1; fi
[ "$failed" -eq 0 ] && echo "soak: passed ($minutes min)"
exit "$failed"
