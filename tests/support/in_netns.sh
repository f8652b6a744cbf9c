#!/bin/sh
# Runs a command in a network namespace of its own, with only the loopback device up, so
# the plexa it starts can bind the fixed ports while other tests' runs do the same.
exec unshare -rn sh -c 'ip link set lo up && exec "$@"' in_netns "$@"
