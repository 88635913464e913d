#!/bin/bash
# Gives the test account a random password while test runs need it, in a root-only file, and locks it when the last run ends.
#
#   test-password.sh set FILE    the account gets a password (a random one, or the one
#                                runs still going already share) written to FILE (mode 600)
#   test-password.sh lock FILE   this run is done: FILE goes; the account is locked
#                                unless another run (another build folder) still uses it
#
# Runs of several build folders or worktrees may overlap on one machine and
# share the one account, so the password lives in /run/velzar-test-account
# with one lease per FILE; the account is locked when no lease is left. A
# lease older than 3 hours belongs to a run that died and is dropped.
# Not root, or no account: nothing to do (the tests against sshd skip then).
set -euo pipefail
ACCOUNT=velzartest
STATE=/run/velzar-test-account
action=${1:-}
file=${2:-}
if [ -z "$file" ] || { [ "$action" != set ] && [ "$action" != lock ]; }; then
    echo "usage: $0 set|lock FILE" >&2
    exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "test-password.sh: not root: account '$ACCOUNT' left alone"
    exit 0
fi
if ! id -u "$ACCOUNT" >/dev/null 2>&1; then
    echo "test-password.sh: no account '$ACCOUNT' (scripts/create-test-account.sh)"
    exit 0
fi

umask 077
mkdir -p "$STATE/leases"
exec 9> "$STATE/lock"
flock 9
file=$(readlink -m "$file")
lease="$STATE/leases/$(printf '%s' "$file" | sha256sum | cut -d' ' -f1)"
find "$STATE/leases" -type f -mmin +180 -delete

locked() {
    [ "$(passwd -S "$ACCOUNT" | awk '{print $2}')" != P ]
}

case "$action" in
    set)
        if [ ! -s "$STATE/password" ] || locked; then
            # 24 characters from /dev/urandom; chpasswd reads it on stdin, so
            # it never shows in a process listing.
            password=$(head -c 64 /dev/urandom | base64 -w0 | tr -dc 'A-Za-z0-9' | head -c 24)
            printf '%s:%s\n' "$ACCOUNT" "$password" | chpasswd
            printf '%s\n' "$password" > "$STATE/password"
            # Neither the account nor its password may expire, or sshd refuses the login.
            chage -E -1 -M -1 -I -1 "$ACCOUNT"
        fi
        mkdir -p "$(dirname "$file")"
        cp "$STATE/password" "$file.new"
        chmod 600 "$file.new"
        mv -f "$file.new" "$file"
        printf '%s\n' "$file" > "$lease"
        echo "test-password.sh: account '$ACCOUNT' has this run's password ($file)"
        ;;
    lock)
        rm -f "$lease" "$file"
        if [ -n "$(ls -A "$STATE/leases")" ]; then
            echo "test-password.sh: account '$ACCOUNT' stays open for $(ls "$STATE/leases" | wc -l) other run(s)"
            exit 0
        fi
        usermod -p '!' "$ACCOUNT"
        rm -f "$STATE/password"
        locked || { echo "test-password.sh: could not lock '$ACCOUNT'" >&2; exit 1; }
        echo "test-password.sh: account '$ACCOUNT' locked"
        ;;
esac
