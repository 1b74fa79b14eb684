#!/bin/sh
# Runs a test inside a private network namespace (loopback only, up) and a private mount namespace
# whose /etc/resolv.conf names a DNS server on 127.0.0.1 that a test can silence with nftables.
# Nothing the test does to the network reaches the machine's own. Needs root (CI runs as root);
# elsewhere the test runs without the namespace and HERON_NETNS=0 tells it to skip.
if [ "$(id -u)" = 0 ] && unshare --net --mount true 2>/dev/null; then
  exec unshare --net --mount sh -c '
    set -e
    ip link set lo up
    conf=$(mktemp)
    printf "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n" > "$conf"
    mount --bind "$conf" /etc/resolv.conf
    rm -f "$conf"
    export HERON_NETNS=1
    exec "$@"' in_netns "$@"
fi
HERON_NETNS=0 exec "$@"
