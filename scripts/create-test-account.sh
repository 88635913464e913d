#!/bin/bash
# Creates (idempotently) the local account that sim/sshd_inetd.py lets velzar's tests and benchmarks log into, locked.
# It has no usable password: scripts/test-password.sh gives it a random one
# only while test runs need it.
set -euo pipefail

ACCOUNT=velzartest

if [ "$(id -u)" -ne 0 ]; then
    echo "create-test-account.sh: creating the local account '$ACCOUNT' needs root;" \
         "please run it as root (for example: sudo $0)." >&2
    exit 1
fi

if ! id -u "$ACCOUNT" >/dev/null 2>&1; then
    useradd -m -s /bin/bash "$ACCOUNT"
fi

# An account made earlier may lack these; sshd needs a real shell to run commands.
if [ "$(getent passwd "$ACCOUNT" | cut -d: -f7)" != /bin/bash ]; then
    usermod -s /bin/bash "$ACCOUNT"
fi
home=$(getent passwd "$ACCOUNT" | cut -d: -f6)
if [ ! -d "$home" ]; then
    mkdir -p "$home"
    chown "$ACCOUNT:" "$home"
fi

# Neither the account nor its password may expire, or sshd refuses the login.
chage -E -1 -M -1 -I -1 "$ACCOUNT"

# Locked unless a test run is using it right now (scripts/test-password.sh
# keeps the leases). An account made by an older version of this script still
# has a published password: that goes.
umask 077
mkdir -p /run/velzar-test-account/leases
exec 9> /run/velzar-test-account/lock
flock 9
find /run/velzar-test-account/leases -type f -mmin +180 -delete
if [ -z "$(ls -A /run/velzar-test-account/leases)" ]; then
    usermod -p '!' "$ACCOUNT"
    rm -f /run/velzar-test-account/password
fi
echo "account '$ACCOUNT' ready (locked outside test runs)"
