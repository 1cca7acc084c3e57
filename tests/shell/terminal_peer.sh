#!/bin/sh
# A serial terminal program (Debian's picocom or tio) and micomcmd on the
# emulated board's port, each way round. The peer runs in a terminal of its
# own (a tmux server of this script's, inside the board's namespace), as at a
# person's shell; both lock the port with flock.
#
#   terminal_peer.sh ROW PEER DIR -- TOOL...
#
# ROW peer-holds: the peer holds the port throughout the run, which is
#   TOOL...; DIR gets "settings" (same: the port's settings after the run are
#   the peer's), "peer" (alive: the peer still has the port) and, if the
#   waiting run ever had the port open, "opened".
# ROW peer-holds-listed-late: the same, with 150 other flocks taken once the
#   peer holds the port, which the kernel then lists ahead of the peer's.
# ROW run-holds: TOOL... holds the port (its MICOM answers late) while the peer
#   starts; DIR gets "refused" (what the peer said on its terminal as it ended,
#   then "status N", its exit status) and, once the run is over, "peer"
#   (holds: a new peer has the port's flock).
# The script's output and status are the run's.
set -u
. "$(dirname "$0")/board_shell.sh"
row=$1 peer=$2 dir=$3
shift 4

case $peer in
picocom) command="picocom -b 57600 /dev/ttyS2" ;;
tio) command="tio -n -b 57600 /dev/ttyS2" ;;
*) exit 2 ;;
esac
socket=peer.$$
# tmux needs terminals of its own: a devpts instance of the board's, whose
# /dev has none.
[ -e /dev/ptmx ] || { mkdir -p /dev/pts && mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts &&
    ln -s pts/ptmx /dev/ptmx; } || exit 99

# start_peer: the peer in a terminal of its own, which stays once it ends;
# the shell there writes the peer's status to DIR/status when it ends.
start_peer() {
    rm -f "$dir/status"
    tmux -L $socket -f /dev/null new-session -d -x 120 -y 10 "$command; echo status \$? >$dir/status" \; \
        set-option remain-on-exit on
}

# peer_ended: the peer's program has ended and its terminal shows what it
# said: its shell has written the status, the pane is dead, and the pane
# holds more than tmux's own notice of that. tmux's own record of the status,
# taken when it reaps the shell, was seen to come late or never under load;
# and a pane marked dead before tmux had read the peer's last lines, on 2
# busy cores.
peer_ended() {
    [ -s "$dir/status" ] && [ "$(tmux -L $socket display-message -p '#{pane_dead}')" = 1 ] &&
        tmux -L $socket capture-pane -p | grep -v '^Pane is dead' | grep -q .
}

stop_peer() {
    tmux -L $socket kill-server 2>/dev/null
}

case $row in
peer-holds | peer-holds-listed-late)
    start_peer
    await port_locked || exit 99
    [ $row = peer-holds ] || hold_flocks_ahead "$dir" 150 || exit 99
    # The peer may set the port up after it has the flock: its settings are
    # those that hold still for 0.3 s (within 9 s).
    before=$(stty -g -F /dev/ttyS2)
    for look in $(seq 30); do
        sleep 0.3
        now=$(stty -g -F /dev/ttyS2)
        [ "$now" = "$before" ] && break
        before=$now
    done
    "$@" &
    run=$!
    # Once the run waits (its lock file open), it must not have the port.
    await holds $run micomcmd. || exit 99
    for look in 1 2 3 4 5 6 7 8 9 10; do
        holds $run ttyS2 && echo opened >"$dir/opened"
        sleep 0.05
    done
    wait $run
    status=$?
    [ "$(stty -g -F /dev/ttyS2)" = "$before" ] && echo same >"$dir/settings"
    peer_ended || echo alive >"$dir/peer"
    stop_peer
    [ $row = peer-holds ] || release_flocks_ahead "$dir"
    exit $status
    ;;
run-holds)
    "$@" &
    run=$!
    await port_locked || exit 99
    start_peer
    await peer_ended || { tmux -L $socket capture-pane -p >&2; cat "$dir/status" >&2; stop_peer; exit 99; }
    { tmux -L $socket capture-pane -p | grep .
        cat "$dir/status"; } >"$dir/refused"
    stop_peer
    wait $run
    status=$?
    start_peer
    await port_locked && echo holds >"$dir/peer"
    stop_peer
    rm -f "$dir/status"
    exit $status
    ;;
esac
exit 2
