#!/usr/bin/env bash
# Stands in for ssh between the test hosts that multihost.py makes:
#   multihost_agent.sh [ssh options] HOST command...
# runs the command through sh inside HOST's network namespace, under HOST's own
# host name (a UTS namespace of its own), in the caller's working directory.
# Like an ssh session it starts from a bare environment and keeps only what a
# login would bring plus the variables that Open MPI demands under root, so a
# job sees only what its launcher forwards.
set -u

# Launchers put ssh options before the host (hydra -x, Open MPI none); skip them.
while [ $# -gt 0 ]; do
  case $1 in
    -[bcDEeFIiJLlmOopQRSWw]) shift 2 ;;
    --) shift; break ;;
    -*) shift ;;
    *) break ;;
  esac
done
host=${1:-}
wanted=$host
[ $# -gt 0 ] && shift

# Only the fixture's hosts: a namespace of that name with the fixture's hosts file.
case $host in
  iosuite[0-9]*-[ab]) ;;
  *) host= ;;
esac
if [ -z "$host" ] || [ ! -e "/run/netns/$host" ] || [ ! -f "/etc/netns/$host/hosts" ]; then
  echo "ssh: Could not resolve hostname $wanted: no such test host" >&2
  exit 255
fi
[ $# -gt 0 ] || { echo "multihost_agent.sh: no command for $host" >&2; exit 255; }

keep=()
for name in PATH HOME USER LOGNAME SHELL LANG LC_ALL TMPDIR \
            OMPI_ALLOW_RUN_AS_ROOT OMPI_ALLOW_RUN_AS_ROOT_CONFIRM; do
  [ -n "${!name+set}" ] && keep+=("$name=${!name}")
done

ip=$(command -v ip) || { echo "multihost_agent.sh: ip not found" >&2; exit 255; }
# ip netns exec also mounts /etc/netns/HOST/hosts over /etc/hosts, so the
# host names resolve to the link's addresses. ssh joins its words with blanks
# and hands them to the remote shell; so does this.
exec env -i "${keep[@]}" "$ip" netns exec "$host" unshare --uts -- /bin/sh -c \
  'hostname "$0" && cd "$1" && shift && exec /bin/sh -c "$*"' "$host" "$PWD" "$@"
