# Emulated wide-area path shared by the benchmarks (sourced, bash): three
# network namespaces, client $A (10.77.0.1) - router $R - server $B
# (10.77.0.2), joined by veth pairs with offloads off; the router runs
# impair_relay (one-way delay, random loss both ways, rate limit with a
# drop-tail queue). Needs root, $bin (directory of impair_relay) and $work
# (a scratch directory). The caller traps EXIT and calls teardown.
# WAN_RELAY_CPUS (a taskset list) pins the relay; WAN_RELAY_EVENTS=1 lists
# its late sends and input gaps; WAN_RELAY_ARGS adds options of the relay
# (a loss episode).
#
#   setup_path RATE_MBIT RTT_MS LOSS_PERMILLE QUEUE_MS   # builds the path
#   ping_avg COUNT INTERVAL                              # average RTT, ms
#   teardown                                             # removes it all

tag=qw$$
A=${tag}a R=${tag}r B=${tag}b
relay_pid=""

teardown() {
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null || true
  relay_pid=""
  for ns in $A $R $B; do
    ip netns pids $ns 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns del $ns 2>/dev/null || true
  done
}

setup_path() { # rate_mbit rtt_ms loss_permille queue_ms
  local rate=$1 rtt=$2 loss=$3 queue=$4
  ip netns add $A; ip netns add $R; ip netns add $B
  ip link add wa0 netns $A type veth peer name wa1 netns $R
  ip link add wb0 netns $B type veth peer name wb1 netns $R
  for pair in "$A wa0" "$R wa1" "$R wb1" "$B wb0"; do
    set -- $pair
    ip -n $1 link set dev $2 up
    # Super-frames and unfilled checksums must not cross the relay.
    ip netns exec $1 ethtool -K $2 tso off gso off gro off tx off rx off >/dev/null 2>&1 || true
  done
  for ns in $A $R $B; do
    ip -n $ns link set lo up
    ip netns exec $ns sysctl -qw net.ipv4.tcp_rmem="4096 131072 67108864" \
      net.ipv4.tcp_wmem="4096 131072 67108864" 2>/dev/null || true
  done
  ip -n $A addr add 10.77.0.1/24 dev wa0
  ip -n $B addr add 10.77.0.2/24 dev wb0
  ip netns exec $R ${WAN_RELAY_CPUS:+taskset -c "$WAN_RELAY_CPUS"} "$bin/impair_relay" wa1 wb1 --delay $((rtt / 2)) --loss "$loss" --rate "$rate" \
    --queue-ms "$queue" --seconds 3600 --events "${WAN_RELAY_EVENTS:-0}" ${WAN_RELAY_ARGS:-} > "$work/relay.txt" &
  relay_pid=$!
  sleep 0.5
  ip netns exec $A ping -c 3 -i 0.2 -W 2 10.77.0.2 > /dev/null || { echo "path does not answer" >&2; return 1; }
}

ping_avg() { # count interval -> average RTT in ms
  ip netns exec $A ping -c "$1" -i "$2" -W 2 10.77.0.2 2>/dev/null |
    sed -n 's/.*= [0-9.]*\/\([0-9.]*\)\/.*/\1/p'
}
