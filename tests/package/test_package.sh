#!/usr/bin/env bash
# The Debian packages on this machine: build them (libzelq0, libzelq-dev,
# zelq), judge them with lintian (no error; each warning named in
# docs/operations.md), install them with dpkg -i (owners and modes, nothing
# enabled), rotate a log that group adm then reads, check the installed
# configuration, run the installed zelq on a test configuration (loopback, a
# free port), send an event with cot-send and read it back, reinstall over
# an operator's changes to the conffile, then purge and find nothing left
# but the system user (which Debian keeps) and, unless the operator said
# otherwise, the audit store; install again under a dpkg-statoverride.
# Skipped (status 77) without dpkg or root, or when a zelq package is
# already installed. Every run, also a failed one, leaves the machine as it
# found it; a lock serialises runs from every build tree.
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
packages="zelq libzelq-dev libzelq0"
installed() { dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | grep -q '^.[^n]'; }
for package in $packages; do
	installed "$package" && skip "a $package package is already installed here; it is left alone"
done
[ -e /var/lib/zelq ] && skip "/var/lib/zelq exists here; it is left alone"
dpkg-statoverride --list /etc/zelq/zelq.conf >/dev/null && skip "a dpkg-statoverride of /etc/zelq/zelq.conf exists here; it is left alone"
user_existed=no
getent passwd zelq >/dev/null && user_existed=yes
wants=/etc/systemd/system/multi-user.target.wants/zelq.service

zelq_pid=
statoverride_added=no
cleanup() {
	status=$?
	[ -n "$zelq_pid" ] && kill -TERM "$zelq_pid" 2>/dev/null && wait "$zelq_pid" 2>/dev/null
	for package in $packages; do
		installed "$package" && dpkg --purge "$package" >/dev/null 2>&1
	done
	rm -rf /var/lib/zelq
	rm -f "$wants"
	[ "$statoverride_added" = yes ] && { dpkg-statoverride --remove /etc/zelq/zelq.conf >/dev/null 2>&1 || true; }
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
		if out=$("$@" 2>&1); then printf '%s\n' "$out"; return 0; fi
		grep -q 'lock' <<<"$out" || { echo "$out" >&2; return 1; }
		sleep 1
	done
	echo "$out" >&2
	return 1
}

export DEBIAN_FRONTEND=noninteractive
rm -rf "$work"
mkdir -p "$work"
echo "== building the packages"
export DEBFULLNAME="zelq package test" DEBEMAIL="package-test@zelq.invalid"
mapfile -t debs < <("$source_dir/packaging/build-deb" "$work/build" | tail -n 3)
[ "${#debs[@]}" -eq 3 ] || fail "three packages expected, got: ${debs[*]}"
lib_deb=${debs[0]}
deb=${debs[2]}
[[ "$lib_deb" == */libzelq0_*.deb && "${debs[1]}" == */libzelq-dev_*.deb && "$deb" == */zelq_*.deb ]] ||
	fail "libzelq0, libzelq-dev and zelq expected in this order, got: ${debs[*]}"

echo "== lintian"
if command -v lintian >/dev/null; then
	report=$(lintian --tag-display-limit 0 "${debs[@]}" 2>&1 | grep -v 'running with root privileges' || true)
	echo "$report"
	grep -q '^E:' <<<"$report" && fail "lintian reports errors"
	# Each warning that stays is named, with why, in docs/operations.md.
	for tag in $(sed -n 's/^W: [^:]*: \([^ ]*\).*/\1/p' <<<"$report" | sort -u); do
		grep -qF "\`$tag\`" "$source_dir/docs/operations.md" || fail "lintian warns $tag, which docs/operations.md does not name"
	done
else
	echo "lintian is missing: not judged"
fi

echo "== what the packages hold"
version=$(dpkg-deb -f "$deb" Version)
dpkg-deb -f "$lib_deb" Depends | grep -q 'libsqlite3-0' || fail "no library dependencies from dpkg-shlibdeps"
dpkg-deb -f "$deb" Depends | grep -qF "libzelq0 (= $version)" || fail "zelq does not need exactly its libzelq0"
dpkg-deb -f "$deb" Maintainer | grep -qF "zelq package test <package-test@zelq.invalid>" || fail "the Maintainer field is not the builder's"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/zelq/zelq.conf || fail "zelq.conf is no conffile"
dpkg-deb --ctrl-tarfile "$lib_deb" | tar -xO ./shlibs | grep -qF "libzelq 0 libzelq0 (= $version)" ||
	fail "libzelq0 has no shlibs file"
contents=$(for d in "${debs[@]}"; do dpkg-deb -c "$d"; done)
for path in ./usr/bin/zelq ./usr/bin/cot-send ./usr/lib/x86_64-linux-gnu/libzelq.so.0 \
	/zelq/modules/mod_sensor_cot.so ./usr/include/zelq/module.h /pkgconfig/libzelq.pc \
	./lib/systemd/system/zelq.service ./etc/logrotate.d/zelq ./usr/share/man/man8/zelq.8.gz \
	./usr/share/man/man5/zelq.conf.5.gz ./usr/share/man/man1/cot-send.1.gz ./usr/share/doc/zelq/copyright \
	./usr/share/doc/libzelq0/changelog.gz ./usr/share/doc/libzelq-dev/copyright; do
	grep -q -- "$path" <<<"$contents" || fail "the package lacks $path"
done

echo "== dpkg -i"
dpkg_retry dpkg -i "${debs[@]}" >/dev/null || fail "dpkg -i failed"
getent passwd zelq >/dev/null || fail "no zelq system user"
[ "$(stat -c %U:%a /var/lib/zelq)" = zelq:750 ] || fail "/var/lib/zelq is $(stat -c %U:%a /var/lib/zelq)"
[ "$(stat -c %U:%G:%a /etc/zelq/zelq.conf)" = root:zelq:640 ] || fail "zelq.conf is $(stat -c %U:%G:%a /etc/zelq/zelq.conf)"
# Daemon logs are group adm's to read, rotated files included.
[ "$(stat -c %U:%G:%a /var/log/zelq)" = zelq:adm:2750 ] || fail "/var/log/zelq is $(stat -c %U:%G:%a /var/log/zelq)"
[ ! -e "$wants" ] && [ ! -L "$wants" ] || fail "installing enabled the service"
[ -e /var/lib/systemd/deb-systemd-helper-enabled/zelq.service.dsh-also ] ||
	fail "postinst did not record the unit's state with deb-systemd-helper"
if [ -d /run/systemd/system ] && systemctl is-active --quiet zelq.service; then
	fail "the service started before it was enabled"
fi
[ "$(ldd /usr/bin/zelq | grep -c 'not found')" -eq 0 ] || fail "the installed zelq misses libraries"

echo "== zelq --check-config on the installed configuration, as root and as the service's user"
# While the service is stopped /run/zelq is missing: taken, with a line, as
# the runtime folder systemd makes at start.
for user in "" zelq; do
	out=$(/usr/bin/zelq --check-config ${user:+--user "$user"} -c /etc/zelq/zelq.conf 2>&1) ||
		fail "check ${user:+as $user }failed: $out"
	[ "$(tail -n 1 <<<"$out")" = "configuration OK" ] || fail "check ${user:+as $user }said: $out"
	grep -q "'/run/zelq' does not exist: taken as the runtime folder" <<<"$out" ||
		fail "check ${user:+as $user }said nothing of /run/zelq: $out"
done
MANWIDTH=80 man --warnings -l /usr/share/man/man8/zelq.8.gz >/dev/null 2>"$work/man.err" || fail "man failed"
[ ! -s "$work/man.err" ] || fail "man warnings: $(cat "$work/man.err")"

if command -v logrotate >/dev/null; then
	echo "== logrotate: a member of group adm reads the log and the rotated file"
	install -o zelq -g adm -m 0640 /dev/null /var/log/zelq/zelq.log
	echo "a line before the rotation" >>/var/log/zelq/zelq.log
	logrotate --force --state "$work/logrotate.state" /etc/logrotate.d/zelq >"$work/logrotate.out" 2>&1 ||
		fail "logrotate failed: $(cat "$work/logrotate.out")"
	for file in zelq.log zelq.log.1; do
		[ "$(stat -c %U:%G:%a "/var/log/zelq/$file")" = zelq:adm:640 ] ||
			fail "$file is $(stat -c %U:%G:%a "/var/log/zelq/$file") after the rotation"
		setpriv --reuid=nobody --regid=nogroup --groups=adm cat "/var/log/zelq/$file" >/dev/null ||
			fail "group adm cannot read /var/log/zelq/$file"
	done
	rm -f /var/log/zelq/zelq.log /var/log/zelq/zelq.log.1
fi

echo "== the installed zelq on a test configuration"
port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
grep -q '^module_dir' /etc/zelq/zelq.conf && fail "the installed configuration names module_dir"
cat >"$work/zelq.conf" <<EOF
[general]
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

echo "== reinstalling over the operator's changes"
chmod 0440 /etc/zelq/zelq.conf
dpkg_retry dpkg -i "$deb" >/dev/null || fail "reinstalling failed"
[ "$(stat -c %a /etc/zelq/zelq.conf)" = 440 ] || fail "the operator's mode 0440 became $(stat -c %a /etc/zelq/zelq.conf)"
rm /etc/zelq/zelq.conf
dpkg_retry dpkg -i "$deb" >/dev/null || fail "reinstalling after the conffile was deleted failed"
installed zelq && dpkg-query -W -f='${db:Status-Abbrev}' zelq | grep -q '^ii' || fail "zelq is not configured after the reinstall"
[ ! -e /etc/zelq/zelq.conf ] || fail "the conffile the operator deleted came back"

echo "== purge, keeping the store"
mkdir -p "$(dirname "$wants")"
ln -sf /lib/systemd/system/zelq.service "$wants"   # as systemctl enable makes it
echo "zelq zelq/purge_audit_store boolean false" | debconf-set-selections
out=$(dpkg_retry apt-get purge -y -q $packages 2>&1) || fail "apt-get purge failed: $out"
grep -qF "the audit store is kept in /var/lib/zelq" <<<"$out" || fail "the purge did not say where the store stays: $out"
[ -d /var/lib/zelq ] || fail "the purge removed the audit store"
for package in $packages; do
	installed "$package" && fail "$package is still known to dpkg"
done
for path in /usr/bin/zelq /usr/bin/cot-send /etc/zelq /etc/logrotate.d/zelq /lib/systemd/system/zelq.service \
	/usr/lib/x86_64-linux-gnu/libzelq.so.0 /usr/lib/x86_64-linux-gnu/zelq /usr/include/zelq \
	/usr/lib/x86_64-linux-gnu/pkgconfig/libzelq.pc /usr/share/man/man8/zelq.8.gz /usr/share/doc/zelq \
	/var/log/zelq /run/zelq "$wants" /var/lib/systemd/deb-systemd-helper-enabled/zelq.service.dsh-also; do
	[ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is left after the purge"
done

echo "== a dpkg-statoverride has the last word at install; purge, removing the store"
dpkg-statoverride --add root root 0600 /etc/zelq/zelq.conf
statoverride_added=yes
dpkg_retry dpkg -i "${debs[@]}" >/dev/null || fail "installing again failed"
[ "$(stat -c %U:%G:%a /etc/zelq/zelq.conf)" = root:root:600 ] ||
	fail "zelq.conf is $(stat -c %U:%G:%a /etc/zelq/zelq.conf) against the override root:root 0600"
echo "zelq zelq/purge_audit_store boolean true" | debconf-set-selections
dpkg_retry apt-get purge -y -q $packages >/dev/null || fail "apt-get purge failed"
[ ! -e /var/lib/zelq ] || fail "the store stayed although the operator chose to remove it"
dpkg-statoverride --remove /etc/zelq/zelq.conf
statoverride_added=no
echo "packages built, installed, run, reinstalled and purged; the zelq user stays, as Debian keeps system users"
