# Helpers of the suites' shell wrappers, which source this file:
#   . "$(dirname "$0")/board_shell.sh"
# Each runs on the emulated board, whose /dev/ttyS2 and lock folders are its own.

# await TEST...: returns 0 once the shell test holds; 1 after 30 s, saying so
# on stderr, which fails the row.
await() {
    tries=1500
    until eval "$*"; do
        tries=$((tries - 1))
        [ $tries -gt 0 ] || { echo "await: gave up on: $*" >&2; return 1; }
        sleep 0.02
    done
}

# process_state PID: the process's state letter (S sleeping, T stopped).
process_state() {
    cut -d ' ' -f 3 /proc/$1/stat 2>/dev/null
}

# holds PID WORD: process PID has a file open whose name holds WORD.
holds() {
    ls -l /proc/$1/fd 2>/dev/null | grep -q "$2"
}

# port_fds PID: the descriptors by which the process has the port open.
port_fds() {
    for f in /proc/$1/fd/*; do
        [ "$f" -ef /dev/ttyS2 ] && echo "$f"
    done
}

# port_locked: some program holds the port's flock, as the kernel's list of
# locks shows it (the file system's device in hex, then the node's inode).
# Never by trying the flock: a program that tried it meanwhile would give up.
port_locked() {
    set -- $(stat -c '%d %i' /dev/ttyS2)
    grep -q "^[0-9]*: FLOCK .* $(printf '%02x:%02x' $(($1 >> 8 & 0xfff)) $(($1 & 0xff | $1 >> 12 & 0xfff00))):$2 " /proc/locks
}

# hold_flocks_ahead DIR N: N flocks on files of their own in DIR, taken now
# and so listed ahead of every lock already held, which a run then has to
# look past (the kernel lists each processor's locks newest first, the lowest
# processor's first: they are taken on the lowest that this script may use).
# A shell of their own holds them until release_flocks_ahead.
hold_flocks_ahead() {
    first_cpu=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*\([0-9]*\).*/\1/p' /proc/self/status)
    taskset -c "$first_cpu" bash -c 'for i in $(seq '"$2"'); do exec {fd}>"$0/ahead.$i"; flock -n $fd || exit 1; done
        echo held; exec sleep 600' "$1" >"$1/ahead" &
    ahead=$!
    await grep -qs held "$1/ahead"
}

release_flocks_ahead() {
    kill $ahead
    wait $ahead 2>/dev/null
    rm -f "$1"/ahead*
}
