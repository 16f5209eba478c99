#!/usr/bin/env bash
# The Debian package on this machine: build it, install it with dpkg -i,
# check the installed configuration, run the installed zelq on a test
# configuration (loopback, a free port), send an event with cot-send and
# read it back, then purge it and find nothing left but the system user
# (which Debian keeps). Skipped (status 77) without dpkg or root, or when a
# zelq package is already installed. Every run, also a failed one, leaves
# the machine as it found it; a lock serialises runs from every build tree.
#   tests/package/test_package.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1
work=$2
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }

for tool in dpkg dpkg-deb apt-get cpack flock sqlite3 python3; do
	command -v "$tool" >/dev/null || skip "$tool is missing"
done
[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"

exec 9>/var/lock/zelq-package-test.lock
flock -w 1500 9 || fail "another package test held the lock for 25 minutes"
if dpkg-query -W -f='${db:Status-Abbrev}' zelq 2>/dev/null | grep -q '^.[^n]'; then
	skip "a zelq package is already installed here; it is left alone"
fi
user_existed=no
getent passwd zelq >/dev/null && user_existed=yes

zelq_pid=
cleanup() {
	status=$?
	[ -n "$zelq_pid" ] && kill -TERM "$zelq_pid" 2>/dev/null && wait "$zelq_pid" 2>/dev/null
	if dpkg-query -W -f='${db:Status-Abbrev}' zelq 2>/dev/null | grep -q '^.[^n]'; then
		dpkg --purge zelq >/dev/null 2>&1 || true
	fi
	if [ "$user_existed" = no ] && getent passwd zelq >/dev/null; then
		userdel zelq >/dev/null 2>&1 || true
		getent group zelq >/dev/null && groupdel zelq >/dev/null 2>&1 || true
	fi
	rm -rf "$work"
	exit $status
}
trap cleanup EXIT

# dpkg refuses at once while another apt or dpkg runs: wait for it.
dpkg_retry() {
	local out
	for _ in $(seq 1 120); do
		if out=$("$@" 2>&1); then return 0; fi
		grep -q 'lock' <<<"$out" || { echo "$out" >&2; return 1; }
		sleep 1
	done
	echo "$out" >&2
	return 1
}

rm -rf "$work"
mkdir -p "$work"
echo "== building the package"
deb=$("$source_dir/packaging/build-deb" "$work/build" | tail -n 1)
[ -f "$deb" ] || fail "no package was built"

echo "== what the package holds"
dpkg-deb -f "$deb" Depends | grep -q 'libsqlite3-0' || fail "no library dependencies from dpkg-shlibdeps"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/zelq/zelq.conf || fail "zelq.conf is no conffile"
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/zelq ./usr/bin/cot-send ./usr/lib/x86_64-linux-gnu/libzelq.so.0 \
	/zelq/modules/mod_sensor_cot.so ./usr/include/zelq/module.h /pkgconfig/libzelq.pc \
	./lib/systemd/system/zelq.service ./etc/logrotate.d/zelq ./usr/share/man/man8/zelq.8.gz \
	./usr/share/man/man5/zelq.conf.5.gz ./usr/share/man/man1/cot-send.1.gz; do
	grep -q -- "$path" <<<"$contents" || fail "the package lacks $path"
done

echo "== dpkg -i"
dpkg_retry dpkg -i "$deb" || fail "dpkg -i failed"
getent passwd zelq >/dev/null || fail "no zelq system user"
[ "$(stat -c %U:%a /var/lib/zelq)" = zelq:750 ] || fail "/var/lib/zelq is $(stat -c %U:%a /var/lib/zelq)"
[ "$(stat -c %U:%G:%a /etc/zelq/zelq.conf)" = root:zelq:640 ] || fail "zelq.conf is $(stat -c %U:%G:%a /etc/zelq/zelq.conf)"
if [ -d /run/systemd/system ] && systemctl is-active --quiet zelq.service; then
	fail "the service started before it was enabled"
fi
[ "$(ldd /usr/bin/zelq | grep -c 'not found')" -eq 0 ] || fail "the installed zelq misses libraries"

echo "== zelq --check-config on the installed configuration"
out=$(/usr/bin/zelq --check-config -c /etc/zelq/zelq.conf 2>&1) || fail "check failed: $out"
[ "$out" = "configuration OK" ] || fail "check said: $out"
MANWIDTH=80 man --warnings -l /usr/share/man/man8/zelq.8.gz >/dev/null 2>"$work/man.err" || fail "man failed"
[ ! -s "$work/man.err" ] || fail "man warnings: $(cat "$work/man.err")"

echo "== the installed zelq on a test configuration"
port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
module_dir=$(sed -n 's/^module_dir = //p' /etc/zelq/zelq.conf)
cat >"$work/zelq.conf" <<EOF
[general]
module_dir = $module_dir
modules = mod_sensor_cot
audit_db = $work/audit.db
control_socket = $work/ctl/zelq.ctl
log_file = $work/zelq.log

[cot1]
interface = CoT
id = c01
UDP_LISTEN_PORT = $port
EOF
/usr/bin/zelq -c "$work/zelq.conf" </dev/null >"$work/zelq.out" 2>&1 &
zelq_pid=$!
for _ in $(seq 1 100); do
	/usr/bin/zelq -c "$work/zelq.conf" -x help >/dev/null 2>&1 && break
	kill -0 "$zelq_pid" 2>/dev/null || fail "zelq ended: $(cat "$work/zelq.out")"
	sleep 0.1
done
/usr/bin/cot-send --port "$port" --uid package-test --type a-h-G --lat 48.85837 --lon 2.294481 >/dev/null ||
	fail "cot-send failed"
stored=0
for _ in $(seq 1 100); do
	stored=$(sqlite3 "$work/audit.db" "SELECT count(*) FROM cot_event WHERE track_id = 'package-test'" 2>/dev/null || echo 0)
	[ "$stored" = 1 ] && break
	sleep 0.1
done
[ "$stored" = 1 ] || fail "the event was not stored: $(cat "$work/zelq.out")"
/usr/bin/zelq -c "$work/zelq.conf" -x "audit show 1" | grep -q package-test || fail "audit show lacks the event"
kill -TERM "$zelq_pid"
wait "$zelq_pid" || fail "zelq stopped with status $?"
zelq_pid=

echo "== apt-get purge"
dpkg_retry apt-get purge -y -q zelq || fail "apt-get purge failed"
dpkg-query -W -f='${db:Status-Abbrev}' zelq 2>/dev/null | grep -q '^.[^n]' && fail "zelq is still known to dpkg"
for path in /usr/bin/zelq /usr/bin/cot-send /etc/zelq /etc/logrotate.d/zelq /lib/systemd/system/zelq.service \
	/usr/lib/x86_64-linux-gnu/libzelq.so.0 /usr/lib/x86_64-linux-gnu/zelq /usr/include/zelq \
	/usr/lib/x86_64-linux-gnu/pkgconfig/libzelq.pc /usr/share/man/man8/zelq.8.gz /usr/share/doc/zelq \
	/var/lib/zelq /var/log/zelq /run/zelq; do
	[ ! -e "$path" ] || fail "$path is left after the purge"
done
echo "package built, installed, run and purged; the zelq user stays, as Debian keeps system users"
