#!/bin/sh
# A run of micomcmd under strace whose lock folder, /run/lock (and /var/lock
# with it), cannot take its lock file, or is not every user's (rows not-ours,
# run by another user, and root's alone): lock_folder.sh ROW TRACE TOOL LETTER.
# The run's output and status are the script's; TRACE gets strace's log of
# its opens, flocks and closes. Row nowhere: /tmp refuses it too.
set -u
row=$1 trace=$2
shift 2
user=""
case $row in
read-only)  mount -t tmpfs -o ro lock /run/lock ;;
full)       mount -t tmpfs -o nr_inodes=1 lock /run/lock ;;
not-ours)   mount -t tmpfs -o mode=755 lock /run/lock
            chmod 666 /dev/ttyS2
            user="setpriv --reuid=65534 --regid=65534 --clear-groups" ;;
"root's alone") mount -t tmpfs -o mode=755 lock /run/lock ;;
nowhere)    mount -t tmpfs -o ro lock /run/lock
            # /tmp an empty read-only folder, but for the tools' copy in it;
            # the log, also there, is opened first.
            exec 2>"$trace"
            bin=$(dirname "$1")
            mount --bind "$bin" /mnt
            mount -t tmpfs tmp /tmp
            mkdir -p "$bin"
            mount --move /mnt "$bin"
            mount -o remount,ro /tmp
            exec /usr/bin/strace -e trace=open,openat,flock,close "$@" ;;
esac
exec $user /usr/bin/strace -o "$trace" -e trace=open,openat,flock,close "$@"
