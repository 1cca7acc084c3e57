#!/bin/sh
# Runs of micomcmd beside other runs, users and programs on a shared board.
# Runs on the emulated board, whose /dev/ttyS2 and /run/lock are its own.
#
#   shared_port.sh ROW DIR [ARG...] -- TOOL...
#
# TOOL... runs the tool (the letter follows it here, or is in it). The first
# run's output and status are the script's, unless the row says otherwise;
# DIR gets what each row measured, one file each (see the row).
set -u
. "$(dirname "$0")/board_shell.sh"
row=$1 dir=$2
shift 2
args=""
while [ "$1" != -- ]; do
    args="${args:+$args }$1"
    shift
done
shift

# The run's own lock file, named after the port's device numbers.
name=micomcmd.$(printf %d.%d 0x$(stat -L -c %t /dev/ttyS2) 0x$(stat -L -c %T /dev/ttyS2)).lock
lock=/run/lock/$name


# locked: a run holds its lock file.
locked() {
    [ -e $lock ] && ! flock -n $lock true
}


# as WHO: the words that start a command as WHO, root (none) or user (65534);
# the command itself is then the process that $! names.
as() {
    [ "$1" = user ] && echo setpriv --reuid=65534 --regid=65534 --clear-groups
}


case $row in
# ARG: a job-control signal. The first run is stopped once the port is in its
# line mode, and continued after a second run has had the port. DIR gets:
# found, stopped (the port's settings before the run and while it is
# stopped), state, held (its port descriptors then), second, second-status,
# first, first-status.
stopped)
    stty -g -F /dev/ttyS2 >$dir/found
    "$@" S >$dir/first &
    p=$!
    await '[ "$(stty -F /dev/ttyS2 speed)" = 57600 ]'
    kill -$args $p
    await '[ "$(process_state $p)" = T ]'
    process_state $p >$dir/state
    stty -g -F /dev/ttyS2 >$dir/stopped
    port_fds $p >$dir/held
    "$@" V >$dir/second
    echo $? >$dir/second-status
    kill -CONT $p
    wait $p
    echo $? >$dir/first-status
    ;;
# The first run (S) prints to the paused terminal; a second (V) runs once the
# first has let its lock go. DIR gets: second (its lines and status), first
# ("waiting" when the first run was still waiting on the terminal then).
paused)
    rm -f $lock
    "$@" S &
    p=$!
    await locked
    "$@" V >$dir/second 2>&1
    echo $? >>$dir/second
    [ "$(process_state $p)" = S ] && echo waiting >$dir/first
    wait $p
    ;;
# The run gives the port up and then waits to print its line: in write(1,
# ...) or writev(1, ...), or in a poll of one descriptor without a bound
# (poll, or the ppoll that qemu-user makes of it), which only stdout gets, as
# /proc/PID/syscall shows it (x86-64 numbers). DIR gets: writing (once it was
# seen so), held ("free" when the lock file and the port were free then).
reporting)
    "$@" &
    p=$!
    await '! [ -e /proc/$p ] || grep -qsE "^(1|20) 0x1 |^7 0x[0-9a-f]+ 0x1 0xffffffff|^271 0x[0-9a-f]+ 0x1 0x0 " /proc/$p/syscall'
    grep -qsE '^(1|20|7|271) ' /proc/$p/syscall && echo writing >$dir/writing
    if flock -n $lock true && flock -n /dev/ttyS2 true; then echo free; else echo held; fi >$dir/held
    { kill -TERM $p; wait $p; } 2>/dev/null
    ;;
# ARG: shell commands that plant something at the lock file's name ($lock);
# $target is a file in DIR. DIR gets: planted (what stands at the name
# afterwards, and its owner), mode (its mode), used (the lock file in /tmp,
# its mode and owner), listing (DIR's files).
planted)
    target=$dir/target
    rm -rf $lock /tmp/$name
    eval "$args" && "$@"
    status=$?
    stat -c '%F %u' $lock >$dir/planted
    stat -c %a $lock >$dir/mode
    stat -c '%F %a %u' /tmp/$name >$dir/used 2>/dev/null
    ls $dir >$dir/listing
    rm -rf $lock /tmp/$name
    exit $status
    ;;
# ARG: FIRST SECOND, "root" or "user" (65534): who starts each of two runs;
# the second starts once the first holds the lock. DIR gets: first, second
# (their lines), held (the waiting run's port descriptors while it waits),
# in-tmp (a lock file in /tmp afterwards).
turns)
    set -- $args -- "$@"
    first=$1 second=$2
    shift 3
    rm -rf $lock /tmp/$name
    chmod 666 /dev/ttyS2
    $(as $first) "$@" S >$dir/first &
    await locked
    $(as $second) "$@" V >$dir/second &
    p=$!
    await holds $p "'[.]lock$'"
    port_fds $p >$dir/held
    wait
    ls /tmp/$name 2>/dev/null >$dir/in-tmp
    rm -rf $lock /tmp/$name
    ;;
# ARG: FOLDERS FIRST SECOND. FOLDERS sets up the lock folders: run-1777,
# run-0755 (root's alone) or no-run (/run/lock missing), each with /var/lock a
# link to /run/lock, or with -var-1777 or -var-0755 a folder of its own. FIRST
# and SECOND ("root" or "user") start two runs as in turns. DIR gets: first,
# second, held (as in turns), locks (the lock file that each run had open,
# one line each).
one-lock)
    set -- $args -- "$@"
    folders=$1 first=$2 second=$3
    shift 4
    chmod 666 /dev/ttyS2
    case $folders in
    run-*) mount -t tmpfs -o mode=$(echo $folders | cut -d- -f2) run /run/lock ;;
    no-run*) mount -t tmpfs -o mode=755 run /run ;;
    esac
    mount -t tmpfs -o mode=755 var /var
    case $folders in
    *-var-*) mkdir -m ${folders##*-var-} /var/lock ;;
    *) ln -s /run/lock /var/lock ;;
    esac
    rm -f /tmp/$name
    $(as $first) "$@" S >$dir/first &
    f=$!
    await holds $f "'[.]lock$'"
    readlink /proc/$f/fd/* | grep '[.]lock$' >$dir/locks
    $(as $second) "$@" V >$dir/second &
    p=$!
    await holds $p "'[.]lock$'"
    port_fds $p >$dir/held
    readlink /proc/$p/fd/* | grep '[.]lock$' >>$dir/locks
    wait
    rm -f /tmp/$name
    ;;
# Another user, on a port of mode 0620 (a pseudo-terminal's own). DIR gets:
# left (any lock file left behind).
forbidden)
    rm -rf $lock /tmp/$name
    chmod 620 /dev/ttyS2
    $(as user) "$@"
    status=$?
    ls $lock /tmp/$name 2>/dev/null >$dir/left
    exit $status
    ;;
esac
