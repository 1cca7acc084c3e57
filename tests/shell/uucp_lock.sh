#!/bin/sh
# A run of micomcmd beside the UUCP lock file of the FHS, /var/lock/LCK..ttyS2,
# as busybox microcom, minicom, cu and mgetty make and respect it. Runs on the
# emulated board, whose lock folder is its own.
#
#   uucp_lock.sh ROW DIR TOOL LETTER
#
# The run's output and status are the script's. DIR gets:
#   lock      what stands at the lock file's name once the run has ended:
#             "none", "kept" (what stood there before the run), or its kind
#   port      "same" when the run left the port's settings as it found them
#   waiting   (rows of a held lock) "waiting" when the run, a second on, still
#             waited without the port open; it is then ended with SIGTERM
#   during    (rows during*) the lock file's text while the run had the port,
#             "ours" when it held the run's PID in the HDB form
#   peer      (rows during*) the status of cu, started while the run had the port
set -u
. "$(dirname "$0")/board_shell.sh"
row=$1 dir=$2
shift 2
lock=/var/lock/LCK..ttyS2

# A process that is no terminal program, alive until the row ends, and a PID
# that no process has (a child that has ended).
sleep 60 &
alive=$!
sh -c : &
dead=$!
wait $dead
# A PID of nines and noughts, the ends of the digits, that no process has.
for nines in 90909 90919 90929 90939 90949 90959 90969 90979 90989 90999; do
    [ -d /proc/$nines ] || break
done

# The first number that no Linux PID reaches (2^22): it names no process.
beyond=4194304

# The 4 bytes of the kernel's int, as older programs wrote the PID.
binary() {
    printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)))"
}


# The run with a lock in the way: still waiting a second on, the port unopened.
held() {
    "$@" &
    p=$!
    sleep 1
    opened=$(port_fds $p)
    [ -d /proc/$p ] && [ -z "$opened" ] && echo waiting >"$dir/waiting"
    kill -TERM $p
    wait $p 2>/dev/null
}

# The run while cu tries the port: cu must find it locked, by the run's PID.
during() {
    "$@" &
    p=$!
    await [ -s $lock ]
    # The HDB form byte for byte, its newline included.
    printf '%10d\n' $p | cmp -s - $lock && echo ours >"$dir/during"
    ls -l $lock | cut -c 1-10 >>"$dir/during"
    cu -l /dev/ttyS2 -s 57600 </dev/null >/dev/null 2>&1
    echo $? >"$dir/peer"
    wait $p 2>/dev/null
}

# What stands at the lock file's name.
lock_state() {
    if [ -L $lock ]; then echo link; elif [ -d $lock ]; then echo directory; elif [ -p $lock ]; then echo fifo
    elif [ -e $lock ]; then od -An -c $lock | tr -s ' ' | sed 's/^ //'; else echo none; fi
}

peer="" user=""
case $row in
cu)         # cu holds the port, as a board engineer's session would.
            chmod 666 /dev/ttyS2
            mkfifo "$dir/in"
            exec 7<>"$dir/in"
            cu -l /dev/ttyS2 -s 57600 <&7 >/dev/null 2>&1 &
            peer=$!
            await [ -s $lock ] ;;
live-hdb)   printf '%10d\n' $alive >$lock ;;
live-busybox) printf '%4d\n' $alive >$lock ;;
live-binary) binary $alive >$lock ;;
link)       ln -s /etc/hostname $lock ;;
fifo)       mkfifo $lock ;;
fifo-as-init) mkfifo $lock ;;   # the run PID 1, as an init script's exec makes it
live-outside) printf '%10d\n' $alive >$lock ;;  # the run in a PID namespace of its own, where $alive is unseen
directory)  mkdir $lock ;;
empty)      : >$lock ;;
no-pid)     echo micomcmd >$lock ;;
beyond-pids) printf '%10d\n' $beyond >$lock ;;
beyond-pids-binary) binary $beyond >$lock ;;
apart)      # /var/lock a folder of its own, the lock in /run/lock.
            mount -t tmpfs -o mode=1777 lock /var
            mkdir -m 1777 /var/lock
            printf '%10d\n' $alive >/run/lock/LCK..ttyS2 ;;
live-other-user) # root's process, seen by a run of another user, in a folder
            # without the sticky bit, where that user could remove it.
            mount -t tmpfs -o mode=777 lock /run/lock
            printf '%10d\n' $alive >$lock
            chmod 666 /dev/ttyS2
            user="setpriv --reuid=65534 --regid=65534 --clear-groups" ;;
during-var-read-only) # /var/lock read-only and a folder of its own: the lock in /run/lock.
            mount -t tmpfs -o mode=755 var /var
            mkdir /var/lock
            mount -o remount,ro /var
            lock=/run/lock/LCK..ttyS2 ;;
stale-hdb)  printf '%10d\n' $dead >$lock ;;
stale-nines) printf '%10d\n' $nines >$lock ;;
stale-busybox) printf '%4d\n' $dead >$lock ;;
stale-binary) binary $dead >$lock ;;
stale-self) ;;              # the run's own PID, from before a reboot: below
read-only)  mount -t tmpfs -o ro lock /run/lock ;;
missing)    mount -t tmpfs lock /run ;;
esac

before=$(stty -g -F /dev/ttyS2)
planted=$(lock_state)
case $row in
stale-self) sh -c 'printf "%10d\n" $$ >'$lock'; exec "$@"' sh "$@" ;;
fifo-as-init | live-outside) # PID 1 ignores SIGTERM: the run waits its whole bound.
            unshare --pid --fork "$@" ;;
cu|stale*|read-only|missing) "$@" ;;
during*)    umask 077
            during "$@" ;;
*)          held $user "$@" ;;
esac
status=$?
[ "$(stty -g -F /dev/ttyS2)" = "$before" ] && echo same >"$dir/port"

after=$(lock_state)
[ "$after" != none ] && [ "$after" = "$planted" ] && after=kept
echo "$after" >"$dir/lock"
kill $alive $peer 2>/dev/null
exit $status
