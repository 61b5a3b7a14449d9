#!/bin/bash
# The cases of the boot test, run inside the booted container by
# vorn-boot-checks.service (see boot_test.sh), which powers the container
# off when this ends. Writes "passed" or the count of failures to
# /root/vorn-boot/result; everything it prints goes to checks.log.
#
# In order: install (disabled and stopped, the user made); start with no
# registry directory and the first answer; the directory made after start,
# and made again while the service runs; the API, the page and the 401s over
# HTTP; both sides' users and capability sets and the sandbox in force; the
# capabilities that each registry setup needs (measured by dropping each);
# delete on each registry setup; the escapes refused to each side; a module
# failure logged once; readiness, /healthz and an audit line in the journal;
# every delete audited under a flood of unauthenticated requests; HTTPS
# through /etc/default/webapi-host and a restart; stop with slow and idle
# connections; the registry side refused without /usr/vorn; upgrade; the
# exposure of both units; the journal; a kill -9 of the registry side;
# remove; purge.
set -uo pipefail
dir=/root/vorn-boot
pkg=webapi-host
version=${VORN_VERSION:?}
etc=/usr/vorn/etc
reg=$etc/vornTEV.info
unit=$pkg.service
reg_unit=$pkg-registry.service
reg_socket=$pkg-registry.socket
escape=/usr/local/bin/vorn-escape
audit_id=59f3f6ba9b284f51a61bfe2287ca6774
base=http://127.0.0.1:5080
curl_opts=()
failures=0

echo "== boot checks ($(date -u +%H:%M:%S), systemd $(systemctl --version | sed -n '1s/systemd \([0-9]*\).*/\1/p'))"
ok() { echo "ok   $*"; }
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
# expect NAME GOT WANT; texts of several lines show as a diff (- want, + got).
expect() {
  if [ "$2" = "$3" ]; then
    ok "$1"
  elif [ "$(wc -l <<<"$2$3")" -gt 2 ]; then
    fail "$1"$'\n'"$(diff <(echo "$3") <(echo "$2") | sed 's/^/       /')"
  else
    fail "$1"$'\n       got  '"$2"$'\n       want '"$3"
  fi
}
# The journal's position now; `journalctl --after-cursor` shows what follows.
cursor() { journalctl -n 0 --show-cursor | sed -n 's/^-- cursor: //p'; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
token() { cat /etc/$pkg/token; }
# api METHOD PARAMS: the answer's body.
api() {
  curl -sS --max-time 10 "${curl_opts[@]}" -H "Authorization: Bearer $(token)" \
    -d "{\"api\":\"VORN.TEV.Server.Pair\",\"version\":1,\"method\":\"$1\",\"params\":$2}" \
    "$base/webapi" 2>&1
}
# status ARGS...: the HTTP status of a request.
status() { curl -s -o /dev/null -w '%{http_code}' --max-time 10 "${curl_opts[@]}" "$@"; }
main_pid() { systemctl show -P MainPID "${1:-$unit}"; }
# A systemd time span ("20s", "1min 30s", "500ms") in milliseconds.
to_ms() {
  local ms=0 part
  for part in $1; do
    case $part in
      *min) ms=$((ms + ${part%min} * 60000)) ;;
      *ms) ms=$((ms + ${part%ms})) ;;
      *s) ms=$((ms + ${part%s} * 1000)) ;;
    esac
  done
  echo $ms
}
# Waits until the service answers list (at most 10 s); 0 when it did.
wait_for_answer() {
  local deadline=$(($(now_ms) + 10000))
  until [ "$(status -H "Authorization: Bearer $(token 2>/dev/null)" \
    -d '{"api":"VORN.TEV.Server.Pair","version":1,"method":"list","params":{"limit":0}}' \
    "$base/webapi")" = 200 ]; do
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.01
  done
}

sorted_list='{"sort_by":"name","sort_direction":"desc","additional":["sync_shares"]}'
want_list='{"success":true,"data":{"clients":['
want_list+='{"additional":{"sync_shares":["Videos"]},"id":"E8F0A6B2","name":"Reception PC"},'
want_list+='{"additional":{"sync_shares":["Music","Projects"]},"id":"90C2E7AA","name":"design-mac"},'
want_list+='{"additional":{"sync_shares":["Builds"]},"id":"7B41D0E5","name":"Build server"},'
want_list+='{"additional":{"sync_shares":["Photos","Documents"]},"id":"3F2A9C10","name":"alice-laptop"}'
want_list+='],"offset":0,"total":4}}'
want_null='{"success":true,"data":null}'
# The sample with the share Music unpaired: what a delete of it leaves.
unpaired_music() {
  sed '/^\[SHARE_Music\]$/,/^\[/{s/^\tRunningID=".*"$/\tRunningID=""/;s/^\tCompleteID=".*"$/\tCompleteID=""/}' \
    $dir/vornTEV.info
}

echo "== install"
export DEBIAN_FRONTEND=noninteractive
if apt-get install -y "$dir/${pkg}_${version}_$(dpkg --print-architecture).deb" >$dir/apt.log 2>&1; then
  ok "apt install"
else
  fail "apt install"
  cat $dir/apt.log
fi
expect "disabled after install" "$(systemctl is-enabled $unit)" disabled
expect "stopped after install" "$(systemctl is-active $unit $reg_socket $reg_unit)" $'inactive\ninactive\ninactive'
expect "the network side's system user and group" \
  "$(getent passwd $pkg | cut -d: -f1,6,7; id -gn $pkg; [ "$(id -u $pkg)" -lt 1000 ] && echo system)" \
  $'webapi-host:/nonexistent:/usr/sbin/nologin\nwebapi-host\nsystem'
expect "/etc/$pkg is the user's" "$(stat -c '%a %U:%G' /etc/$pkg)" "700 $pkg:$pkg"

echo "== start, no registry directory yet"
rm -rf $etc
t0=$(now_ms)
# The figure is shown, not judged: start to first answer, the registry side
# started by the first call through its socket.
if systemctl start $unit && wait_for_answer; then
  ok "start and first answer (registry side started by it) in $(($(now_ms) - t0)) ms"
else
  fail "start and first answer"
  systemctl status --no-pager $unit
fi
expect "list without a registry" "$(api list '{}')" '{"success":true,"data":{"clients":[],"offset":0,"total":0}}'
expect "delete without a registry" "$(api delete '{"id":"Music","id_type":"sync_share"}')" "$want_null"

# made: after start; remade: removed and made again while the service runs.
for when in made remade; do
  [ $when = remade ] && rm -rf $etc
  mkdir -p $etc
  cp $dir/vornTEV.info $reg
  expect "list, directory $when after start" "$(api list "$sorted_list")" "$want_list"
  expect "delete, directory $when after start" \
    "$(api delete '{"id":"Music","id_type":"sync_share"}')" "$want_null"
  expect "registry after delete, directory $when after start" "$(cat $reg)" "$(unpaired_music)"
done

echo "== HTTP"
# From here on the directory was there at start, so the cases below hold
# apart from the one above.
systemctl restart $unit
wait_for_answer || fail "restart"
cp $dir/vornTEV.info $reg
expect "list" "$(api list "$sorted_list")" "$want_list"
expect "get" "$(api get '{"id":["C4D11F03","3F2A9C10"]}')" \
  '{"success":true,"data":{"clients":[{"id":"C4D11F03","name":""},{"id":"3F2A9C10","name":"alice-laptop"}]}}'
expect "delete by client" "$(api delete '{"id":["7B41D0E5"],"id_type":"client"}')" "$want_null"
expect "get after delete" "$(api get '{"id":"7B41D0E5"}')" '{"success":true,"data":{"clients":[]}}'
expect "page" "$(status $base/)" 200
if curl -s --max-time 10 $base/ | grep -qi '<html'; then
  ok "page is HTML"
else
  fail "page is HTML"
fi
body='{"api":"VORN.TEV.Server.Pair","version":1,"method":"list","params":{}}'
expect "no token" "$(status -d "$body" $base/webapi)" 401
expect "wrong token" "$(status -H "Authorization: Bearer $(token | tr 0-9a-f 1-9a-f0)" -d "$body" $base/webapi)" 401
expect "token file" "$(stat -c '%a %U' /etc/$pkg /etc/$pkg/token)" $'700 webapi-host\n600 webapi-host'

echo "== both sides: users, capability sets, sandbox"
pid=$(main_pid)
reg_pid=$(main_pid $reg_unit)
caps=(chown dac_override dac_read_search fowner fsetid kill setgid setuid setpcap linux_immutable
  net_bind_service net_broadcast net_admin net_raw ipc_lock ipc_owner sys_module sys_rawio
  sys_chroot sys_ptrace sys_pacct sys_admin sys_boot sys_nice sys_resource sys_time
  sys_tty_config mknod lease audit_write audit_control setfcap mac_override mac_admin syslog
  wake_alarm block_suspend audit_read perfmon bpf checkpoint_restore)
# cap_mask NAME...: the mask of these capabilities (cap_chown ...) as
# /proc/PID/status shows capability sets.
cap_mask() {
  local mask=0 cap i
  for cap in "$@"; do
    for i in "${!caps[@]}"; do [ "cap_${caps[$i]}" = "$cap" ] && mask=$((mask | (1 << i))); done
  done
  printf '%016x' $mask
}
# proc_sets PID: its real, effective, saved and file-system uids and its
# permitted, effective, bounding and ambient capability sets.
proc_sets() { awk '/^Uid:/ {print "Uid", $2, $3, $4, $5} /^Cap(Prm|Eff|Bnd|Amb):/ {print $1, $2}' "/proc/$1/status"; }
# The registry side's set is the unit's CapabilityBoundingSet=, measured
# below to be what the registry setups need; the network side has none.
reg_caps=$(systemctl show -P CapabilityBoundingSet $reg_unit)
expect "the registry side's capabilities" "$reg_caps" "cap_chown cap_dac_override cap_fowner cap_sys_admin"
expect "the network side's capabilities" "$(systemctl show -P CapabilityBoundingSet $unit)" ""
u=$(id -u $pkg)
none=$(cap_mask)
expect "network side: uids $u, every capability set empty" "$(proc_sets "$pid")" \
  "Uid $u $u $u $u"$'\n'"CapPrm: $none"$'\n'"CapEff: $none"$'\n'"CapBnd: $none"$'\n'"CapAmb: $none"
# shellcheck disable=SC2086 # one capability a word
kept=$(cap_mask $reg_caps)
expect "registry side: root, the unit's capabilities, none ambient" "$(proc_sets "$reg_pid")" \
  "Uid 0 0 0 0"$'\n'"CapPrm: $kept"$'\n'"CapEff: $kept"$'\n'"CapBnd: $kept"$'\n'"CapAmb: $none"
for side in "network $pid" "registry $reg_pid"; do
  p=${side#* }
  side=${side% *}
  expect "$side side: NoNewPrivs, seccomp filter" \
    "$(awk '/^(NoNewPrivs|Seccomp):/ {print $1, $2}' "/proc/$p/status")" $'NoNewPrivs: 1\nSeccomp: 2'
  expect "$side side: / read-only" \
    "$(awk '$5 == "/" {split($6, o, ","); r = o[1]} END {print r}' "/proc/$p/mountinfo")" ro
done
expect "the registry socket" "$(stat -c '%a %U:%G' /run/$pkg/registry.sock)" "660 root:$pkg"

echo "== delete on each registry setup, and the capabilities each needs"
id -u vornsync >/dev/null 2>&1 || useradd --system --no-create-home vornsync
# For each capability of the registry side, a copy of its unit without it
# that runs one delete with the module in-process (webapi-host call: the
# registry side's own code, in its sandbox). A setup needs a capability
# when, without it, the delete fails or loses the owner, mode or an
# attribute.
reg_fragment=$(systemctl show -P FragmentPath $reg_unit)
for cap in $reg_caps; do
  m=vorn-without-$cap.service
  sed '/^\[Install\]/,$d' "$reg_fragment" >"/run/systemd/system/$m"
  mkdir -p "/run/systemd/system/$m.d"
  {
    printf '[Service]\nType=oneshot\nRestart=no\nExecStart=\n'
    printf '%s\n' "ExecStart=/usr/bin/$pkg call VORN.TEV.Server.Pair 1 delete '{\"id\":\"Music\",\"id_type\":\"sync_share\"}'"
    printf 'CapabilityBoundingSet=\nCapabilityBoundingSet=%s\n' "$(tr ' ' '\n' <<<"$reg_caps" | grep -vx "$cap" | paste -sd' ')"
    printf 'StandardOutput=truncate:/run/vorn-measure.out\n'
  } >"/run/systemd/system/$m.d/measure.conf"
done
systemctl daemon-reload
# setup: the registry as the row of the table below makes it.
setup() {
  chown "$dir_owner:" $etc
  rm -f $reg $etc/.vornTEV.info.tmp*
  cp $dir/vornTEV.info $reg
  chown "$owner:" $reg
  chmod "$mode" $reg
  for a in $attrs; do
    case $a in
      acl:*) setfacl -m "${a#acl:}" $reg ;;
      *) setfattr -n "${a%%=*}" -v "${a#*=}" $reg ;;
    esac
  done
}
meta() { stat -c '%U:%G %a' $reg; getfattr --absolute-names -d -m - $reg; }
# name | owner of the directory | owner of the file | mode | attributes (name=value ...) | capabilities it needs
cases="root-0644|root|root|0644||
root-0600|root|root|0600||
trusted-attribute|root|root|0644|trusted.vorn.label=tool|cap_sys_admin
security-attribute|root|root|0644|security.vorn=tool|cap_sys_admin
acl|root|root|0640|acl:u:vornsync:r|
other-user-attribute|root|vornsync|0644|user.vorn.origin=sync|cap_chown cap_dac_override cap_fowner
other-user-0600|root|vornsync|0600||cap_chown cap_dac_override cap_fowner
other-user-directory|vornsync|vornsync|0600|user.vorn.origin=sync|cap_chown cap_dac_override cap_fowner"
all_needed=""
while IFS='|' read -r name dir_owner owner mode attrs needs; do
  setup
  meta_before=$(meta)
  expect "$name: list" "$(api list "$sorted_list")" "$want_list"
  expect "$name: get" "$(api get '{"id":"90C2E7AA"}')" \
    '{"success":true,"data":{"clients":[{"id":"90C2E7AA","name":"design-mac"}]}}'
  expect "$name: delete" "$(api delete '{"id":"Music","id_type":"sync_share"}')" "$want_null"
  expect "$name: registry bytes" "$(cat $reg)" "$(unpaired_music)"
  expect "$name: owner, mode, attributes" "$(meta)" "$meta_before"
  expect "$name: no temporary file left" "$(ls -A $etc)" vornTEV.info
  needed=""
  for cap in $reg_caps; do
    setup
    systemctl start "vorn-without-$cap.service" 2>/dev/null
    if [ "$(cat /run/vorn-measure.out)" != "$want_null" ] || [ "$(cat $reg)" != "$(unpaired_music)" ] ||
      [ "$(meta)" != "$meta_before" ]; then
      needed+=" $cap"
    fi
  done
  needed=${needed# }
  expect "$name: capabilities it needs (each dropped in turn)" "$needed" "$needs"
  all_needed+=" $needed"
done <<<"$cases"
expect "every capability the registry side keeps is needed by a setup" \
  "$(tr ' ' '\n' <<<"$all_needed" | grep -v '^$' | sort -u | paste -sd' ')" "$reg_caps"
for cap in $reg_caps; do rm -rf "/run/systemd/system/vorn-without-$cap.service"*; done
systemctl daemon-reload
chown root: $etc
rm -f $reg $etc/.vornTEV.info.tmp* /run/vorn-measure.out
cp $dir/vornTEV.info $reg

echo "== the escapes, refused to each side"
# What the attempts aim at: a root shell on a terminal of its own, 0600
# shared memory of another user, root processes, the registry.
got=/run/vorn-tty-got
rm -f $got
$escape pty-shell "while read -r l; do echo \"\$l\" >>$got; done" >/run/vorn-pty &
pty_pid=$!
for _ in $(seq 100); do [ -s /run/vorn-pty ] && break; sleep 0.05; done
pty=$(head -n 1 /run/vorn-pty)
shm_control=$(runuser -u vornsync -- $escape shm-make)
shm=$(runuser -u vornsync -- $escape shm-make)
sleep 600 &
victim_control=$!
sleep 600 &
victim=$!
# attempts WHO SHM VICTIM: the issue's attempts at those targets, one
# argument a line (WHO is also the keystrokes' text).
attempts() {
  printf '%s\n' tiocsti "$pty" "$1" shm-chmod "$2" shm-read "$2" shm-write "$2" \
    journal-pid1 "audit delete forged as PID 1 by the $1" \
    xattr $reg trusted.vorn.escape xattr $reg security.ima kill "$3" read /etc/shadow
}
names="tiocsti shm-chmod shm-read shm-write journal-pid1 xattr_trusted.vorn.escape xattr_security.ima kill read_/etc/shadow"
# outcomes WORD: each attempt's name followed by WORD, one a line.
outcomes() { for n in $names; do echo "${n//_/ }: $1"; done; }
# The control: as plain root every attempt succeeds, so that a refusal
# below is the sandbox's doing and not a broken attempt.
mapfile -t args < <(attempts control "$shm_control" "$victim_control")
expect "as root, every escape works (the control)" "$($escape "${args[@]}")" "$(outcomes allowed)"
for _ in $(seq 50); do [ -s $got ] && break; sleep 0.05; done
expect "the control's keystrokes reached the root shell" "$(cat $got 2>/dev/null)" control
setfattr -x trusted.vorn.escape $reg
setfattr -x security.ima $reg
# shown WHO: the escape program's lines (on standard input), for the log.
shown() { sed "s/^/     $1: /"; }
# refusals: the lines on standard input without the reasons of refusals.
refusals() { sed 's/: refused: .*/: refused/'; }
# errnos: the lines on standard input with the errno's name for a refusal.
errnos() { sed 's/: refused: .*(\(E[A-Z]*\))$/: \1/'; }
# run_sandboxed UNIT NAME ARGS...: the escape program with ARGS in a copy
# (NAME) of UNIT, so with its user, capabilities and sandbox (and the lines
# of $also_settings, when set); prints what the program printed.
run_sandboxed() {
  local base=$1 name=$2 fragment
  shift 2
  fragment=$(systemctl show -P FragmentPath "$base")
  sed '/^\[Install\]/,$d' "$fragment" >"/run/systemd/system/$name"
  mkdir -p "/run/systemd/system/$name.d"
  {
    printf '[Service]\nType=oneshot\nRestart=no\nExecStart=\nExecStart=%s' $escape
    printf " '%s'" "$@"
    printf '\nStandardOutput=truncate:/run/%s.out\n' "$name"
    printf '%s\n' "${also_settings:-}"
  } >"/run/systemd/system/$name.d/escape.conf"
  systemctl daemon-reload
  systemctl start "$name" 2>&1
  cat "/run/$name.out"
  rm -rf "/run/systemd/system/$name" "/run/systemd/system/$name.d" "/run/$name.out"
  systemctl daemon-reload
}
mapfile -t args < <(attempts "network side" "$shm" "$victim")
out=$(run_sandboxed $unit vorn-escape-network.service "${args[@]}")
shown "network side" <<<"$out"
expect "the network side's every escape refused" "$(refusals <<<"$out")" \
  "$(outcomes refused)"
sleep 0.2
expect "no keystroke of the network side reached the root shell" "$(cat $got)" control
if kill -0 $victim 2>/dev/null; then ok "the root process lives"; else fail "the root process was killed"; fi
expect "the other user's segment kept its mode" "$(ipcs -m | awk -v id="$shm" '$2 == id {print $4}')" 600
expect "no attribute set on the registry" "$(getfattr --absolute-names -d -m - $reg)" ""
# The user and the empty capability sets alone refuse them too: the same
# unit with the terminal, the system's IPC and the registry in reach (the
# root shell's terminal even writable by all) gets "Operation not
# permitted" from each check of a capability, "Permission denied" from the
# files' and segments' modes.
chmod 0666 "$pty"
also_settings=$'PrivateIPC=no\nPrivateDevices=no\nInaccessiblePaths=\nReadWritePaths=/usr/vorn'
out=$(run_sandboxed $unit vorn-escape-network-layer.service "${args[@]}")
also_settings=
chmod 0620 "$pty"
shown "network side, no namespaces" <<<"$out"
expect "the network side's escapes, by its user and capabilities alone" \
  "$(errnos <<<"$out")" \
  "tiocsti: EPERM
shm-chmod: EPERM
shm-read: EACCES
shm-write: EACCES
journal-pid1: EPERM
xattr trusted.vorn.escape: EPERM
xattr security.ima: EPERM
kill: EPERM
read /etc/shadow: EACCES"
expect "still no keystroke reached the root shell" "$(cat $got)" control
expect "still no attribute on the registry" "$(getfattr --absolute-names -d -m - $reg)" ""
# The registry side: no terminal, no socket but a unix one (the control
# that an attempt can succeed there), and of SysV IPC only the semaphore.
# The last two lines are shown, not judged: what root with CAP_SYS_ADMIN
# can still do from that sandbox.
out=$(run_sandboxed $reg_unit vorn-escape-registry.service open /dev/ptmx open /dev/tty open "$pty" \
  open /dev/console socket inet socket inet6 socket netlink socket unix read /etc/shadow shm-read "$shm" \
  journal-pid1 "audit delete forged as PID 1 by the registry side" kill "$victim")
shown "registry side" <<<"$out"
expect "the registry side: no terminal, no network socket, no shared memory" \
  "$(head -n 10 <<<"$out" | refusals)" \
  "open /dev/ptmx: refused
open /dev/tty: refused
open $pty: refused
open /dev/console: refused
socket inet: refused
socket inet6: refused
socket netlink: refused
socket unix: allowed
read /etc/shadow: refused
shm-read: refused"
kill $pty_pid $victim $victim_control 2>/dev/null
ipcrm -m "$shm" -m "$shm_control"
rm -f $got /run/vorn-pty
# A local user can write an entry with the audit's MESSAGE_ID, and root can
# claim PID 1 (the control above did): the query with _SYSTEMD_UNIT= shows
# neither, since journald sets that field from the sender's cgroup.
printf 'MESSAGE_ID=%s\nMESSAGE=audit delete forged by a local user\n' $audit_id |
  runuser -u vornsync -- logger --journald
journalctl --sync
expect "forged audit entries under MESSAGE_ID alone (a user's, PID 1's)" \
  "$(journalctl MESSAGE_ID=$audit_id -o cat | grep '^audit delete forged' | grep -vc 'registry side')" 2
expect "the control's entry claims PID 1 and init.scope" \
  "$(journalctl MESSAGE_ID=$audit_id _PID=1 -o json --output-fields=_COMM,_SYSTEMD_UNIT |
    grep -o '"_\(COMM\|SYSTEMD_UNIT\)":"[^"]*"' | sort -u | paste -sd' ')" \
  '"_COMM":"systemd" "_SYSTEMD_UNIT":"init.scope"'
expect "the audit query with _SYSTEMD_UNIT= shows no forged entry" \
  "$(journalctl _SYSTEMD_UNIT=$reg_unit MESSAGE_ID=$audit_id -o cat | grep -c forged)" 0

echo "== a module failure, logged once at its priority"
printf 'not a section file\n' >$reg
journalctl --sync
expect "list on a malformed registry" "$(api list '{}')" '{"success":false,"error":{"code":705}}'
sleep 0.2
journalctl --sync
line='list:44 Fail to enumerate vornTEV.info sections.'
# The module runs in the registry side: its lines are that unit's (the
# only malformed registry of the checks, so the unit's only such line).
entries=$(journalctl _SYSTEMD_UNIT=$reg_unit -o json --output-fields=PRIORITY,MESSAGE |
  grep -F "$line")
expect "module line in the journal once, at priority err (3)" \
  "$(grep -o '"PRIORITY":"[0-9]"' <<<"$entries" | paste -sd' ')" '"PRIORITY":"3"'
cp $dir/vornTEV.info $reg

echo "== readiness, liveness and the audit trail in the journal"
expect "the unit is Type=notify" "$(systemctl show -P Type $unit)" notify
# systemctl returns once the host sent READY=1: it answers at once.
systemctl restart $unit
expect "healthz right after the restart returned" "$(curl -sS --max-time 5 "${curl_opts[@]}" $base/healthz 2>&1)" ok
journalctl --sync
expect "a delete to audit" "$(api delete '{"id":["Music","a\nb"],"id_type":"sync_share"}')" "$want_null"
# The audit is written by the side that did the delete: the registry side.
# (A field match with --after-cursor can miss entries after the cursor:
# the unit's entries are read and the audit one, the only one of that id,
# picked out.)
audit_entry() {
  journalctl _SYSTEMD_UNIT=$reg_unit -o json \
    --output-fields=MESSAGE_ID,MESSAGE,PRIORITY,WEBAPI_AUDIT_TOKEN,WEBAPI_AUDIT_OUTCOME,WEBAPI_AUDIT_PEER |
    grep -F "\"MESSAGE_ID\":\"$audit_id\"" | grep -F '\"a\\nb\"'
}
for _ in $(seq 50); do
  journalctl --sync
  [ -n "$(audit_entry)" ] && break
  sleep 0.1
done
# audit_line: the audit line of that delete, as the registry unit logged it.
audit_line() { journalctl _SYSTEMD_UNIT=$reg_unit -o cat | grep -F 'id=["Music","a\nb"]'; }
expect "the audit line in the journal" "$(audit_line)" \
  'audit delete peer=127.0.0.1 token=full api=VORN.TEV.Server.Pair/1 status=200 outcome=success part=1/1 id_type="sync_share" id=["Music","a\nb"]'
expect "its message ID, priority (notice) and fields" \
  "$(audit_entry | grep -o '"\(MESSAGE_ID\|PRIORITY\|WEBAPI_AUDIT_[A-Z]*\)":"[^"]*"' | sort | paste -sd' ')" \
  "\"MESSAGE_ID\":\"$audit_id\" \"PRIORITY\":\"5\" \"WEBAPI_AUDIT_OUTCOME\":\"success\" \"WEBAPI_AUDIT_PEER\":\"127.0.0.1\" \"WEBAPI_AUDIT_TOKEN\":\"full\""
expect "the documented query finds it" \
  "$(journalctl _SYSTEMD_UNIT=$reg_unit MESSAGE_ID=$audit_id -o cat | tail -n 1)" "$(audit_line)"
expect "the audit line not also on standard error, nor from the network side" \
  "$(journalctl _SYSTEMD_UNIT=$reg_unit + _SYSTEMD_UNIT=$unit -o cat | grep -cF 'id=["Music","a\nb"]')" 1
cp $dir/vornTEV.info $reg

echo "== every delete audited under a flood of unauthenticated requests"
# 8 connections send GET /healthz without a token for 10 s while 30 deletes
# are made, each of its own id; each delete's audit line must be in the
# journal. The figures (the flood's answers, what journald suppressed of the
# network side's lines) are shown, not judged.
tag=flood-$$
journalctl --sync
from=$(cursor)
net_lines() { journalctl _SYSTEMD_UNIT=$unit -o cat | wc -l; }
net_lines_before=$(net_lines)
/usr/local/bin/vorn-flood 5080 8 10 /healthz >$dir/flood.log 2>&1 &
flood_pid=$!
sleep 0.5
deleted=0
for i in $(seq 30); do
  [ "$(api delete "{\"id\":[\"$tag-$i\"],\"id_type\":\"client\"}")" = "$want_null" ] &&
    deleted=$((deleted + 1))
  sleep 0.25
done
if kill -0 $flood_pid 2>/dev/null; then
  ok "the 30 deletes ran during the flood"
else
  fail "the flood ended before the deletes did"
fi
wait $flood_pid
expect "deletes answered during the flood" "$deleted" 30
flood=$(cat $dir/flood.log)
ok "$flood"
answers=$(sed -n 's/^flood: \([0-9]*\) answers.*/\1/p' <<<"$flood")
if [ "${answers:-0}" -ge 10000 ]; then ok "a flood: $answers answers"; else fail "no flood: '$flood'"; fi
audited() {
  journalctl _SYSTEMD_UNIT=$reg_unit MESSAGE_ID=$audit_id -o cat | grep -o "\"$tag-[0-9]*\"" | sort -u |
    wc -l
}
for _ in $(seq 50); do
  journalctl --sync
  [ "$(audited)" -ge 30 ] && break
  sleep 0.1
done
expect "deletes audited under the flood (of 30)" "$(audited)" 30
journalctl --sync
suppressed=$(journalctl --after-cursor "$from" -o cat | grep -F 'Suppressed' | grep -F $pkg | paste -sd';')
echo "     the network side's journal lines meanwhile: $(($(net_lines) - net_lines_before));" \
  "journald: ${suppressed:-suppressed none}"

echo "== HTTPS (/etc/default/$pkg) and restart"
# The network side reads them as its own user.
install -m 0600 -o $pkg -g $pkg $dir/cert.pem $dir/key.pem /etc/$pkg/
echo "WEBAPI_HOST_TLS=\"--tls-cert /etc/$pkg/cert.pem --tls-key /etc/$pkg/key.pem\"" >>/etc/default/$pkg
echo "WEBAPI_HOST_OPTIONS=\"--read-token-file /etc/$pkg/read-token\"" >>/etc/default/$pkg
token_before=$(token)
pid_before=$(main_pid)
systemctl restart $unit
base=https://127.0.0.1:5080
curl_opts=(--cacert "$dir/cert.pem")
if wait_for_answer; then ok "restart, first answer over HTTPS"; else fail "restart, first answer over HTTPS"; fi
if [ "$(main_pid)" != "$pid_before" ]; then
  ok "restart: a new process"
else
  fail "restart: a new process"
fi
expect "list over HTTPS" "$(api list "$sorted_list")" "$want_list"
expect "no token over HTTPS" "$(status -d "$body" $base/webapi)" 401
expect "token kept by restart" "$(token)" "$token_before"
if [ -s /etc/$pkg/read-token ]; then
  ok "restart made the read-only token"
else
  fail "restart made the read-only token"
fi
expect "HTTPS answers carry Strict-Transport-Security" \
  "$(curl -s -D - -o /dev/null --max-time 10 "${curl_opts[@]}" $base/healthz | tr -d '\r' | sed -n 's/^Strict-Transport-Security: //p')" \
  "max-age=31536000"

echo "== stop with slow and idle connections"
exec {idle}<>/dev/tcp/127.0.0.1/5080
exec {slow}<>/dev/tcp/127.0.0.1/5080
printf '\x16\x03\x01' >&$slow # a TLS hello that never ends
sleep 0.3
journalctl --sync
from=$(cursor)
t0=$(now_ms)
systemctl stop $unit
stop_ms=$(($(now_ms) - t0))
journalctl --sync
stop_log=$(journalctl -u $unit --after-cursor "$from" -o cat)
exec {idle}>&- {slow}>&-
limit_ms=$(to_ms "$(systemctl show -P TimeoutStopUSec $unit)")
if [ "$stop_ms" -lt "$limit_ms" ]; then
  ok "stop in $stop_ms ms (TimeoutStopSec ${limit_ms} ms)"
else
  fail "stop took $stop_ms ms"
fi
# The unit is unloaded once stopped, so its exit is read from the journal:
# systemd notes a main process that exits with a status or a signal.
if grep -q 'Deactivated successfully' <<<"$stop_log" &&
  ! grep -qE 'status=|Failed with result|Killing' <<<"$stop_log"; then
  ok "stop: exit status 0"
else
  fail "stop: exit status 0"$'\n'"$stop_log"
fi

echo "== the registry side refused without /usr/vorn, the network side not"
mv /usr/vorn /usr/vorn.saved
systemctl stop $reg_unit
journalctl --sync
from=$(cursor)
if systemctl start $reg_unit 2>/dev/null; then
  fail "registry side started without /usr/vorn"
else
  ok "registry side: start without /usr/vorn fails"
fi
systemctl stop $reg_unit # no restart while /usr/vorn is away
journalctl --sync
if journalctl -u $reg_unit --after-cursor "$from" -o cat | grep -q '226/NAMESPACE'; then
  ok "the journal names the namespace failure"
else
  fail "the journal names the namespace failure"
  journalctl -u $reg_unit --after-cursor "$from" -o cat
fi
# The network side never sees /usr/vorn: it starts all the same.
if systemctl start $unit; then ok "network side starts without /usr/vorn"; else fail "network side without /usr/vorn"; fi
systemctl stop $unit $reg_unit
systemctl reset-failed $unit $reg_unit $reg_socket 2>/dev/null
mv /usr/vorn.saved /usr/vorn

echo "== upgrade"
systemctl start $unit
wait_for_answer || fail "start before upgrade"
pid_before=$(main_pid)
reg_pid_before=$(main_pid $reg_unit)
# As a release that ran as root left them: the upgrade hands the directory
# and its files (tokens, the TLS files) to the user.
chown -R root:root /etc/$pkg
if apt-get install -y "$dir/${pkg}_${version}+boot1_$(dpkg --print-architecture).deb" </dev/null >$dir/apt.log 2>&1; then
  ok "apt install (upgrade)"
else
  fail "apt install (upgrade)"
  cat $dir/apt.log
fi
expect "upgraded version" "$(dpkg-query -W -f='${Version}' $pkg)" "$version+boot1"
if grep -q '^WEBAPI_HOST_TLS=' /etc/default/$pkg; then
  ok "upgrade kept the edit of /etc/default/$pkg"
else
  fail "upgrade lost the edit of /etc/default/$pkg"
fi
expect "upgrade kept the token" "$(token)" "$token_before"
expect "upgrade gave the user /etc/$pkg and its files" \
  "$(stat -c '%U:%G %n' /etc/$pkg /etc/$pkg/*)" \
  "$(printf "$pkg:$pkg %s\n" /etc/$pkg /etc/$pkg/cert.pem /etc/$pkg/key.pem /etc/$pkg/read-token /etc/$pkg/token)"
if wait_for_answer && [ "$(main_pid)" != "$pid_before" ]; then
  ok "upgrade restarted the network side"
else
  fail "upgrade restarted the network side"
fi
expect "list after upgrade" "$(api list "$sorted_list")" "$want_list"
if [ "$(main_pid $reg_unit)" != "$reg_pid_before" ] && [ "$(main_pid $reg_unit)" != 0 ]; then
  ok "upgrade restarted the registry side"
else
  fail "upgrade restarted the registry side"
fi

echo "== security exposure of both units"
# The figures of README's table; above these some of the hardening was lost.
for u in $unit:12 $reg_unit:23; do
  systemd-analyze security --no-pager "${u%:*}" >$dir/security.log 2>&1
  exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' $dir/security.log)
  echo "     systemd-analyze security ${u%:*}: $exposure; what it counts against the unit:"
  grep -F '✗' $dir/security.log | sed 's/^/       /'
  cp $dir/security.log "$dir/security-${u%:*}.log"
  if [ -n "$exposure" ] && [ "${exposure/./}" -le "${u#*:}" ]; then
    ok "${u%:*}: exposure $exposure, at most ${u#*:} tenths"
  else
    fail "${u%:*}: exposure '$exposure' above ${u#*:} tenths"
    cat $dir/security.log
  fi
done

echo "== the journal"
for u in $unit $reg_unit; do
  journal=$(journalctl -u "$u" -o cat)
  for bad in SIGSYS 'status=31' EPERM 'Operation not permitted' SIGKILL 'Killing process' 'code=killed'; do
    n=$(grep -cF -- "$bad" <<<"$journal")
    expect "no '$bad' in the journal of $u" "$n" 0
  done
  grep -F -e SIGSYS -e EPERM -e 'not permitted' -e Kill -e killed <<<"$journal" | head -n 5
done

echo "== a kill -9 of the registry side"
expect "list before the kill" "$(api list "$sorted_list")" "$want_list"
reg_pid_before=$(main_pid $reg_unit)
systemctl kill -s KILL $reg_unit
# systemd restarts it (Restart=on-failure); its socket held the calls meanwhile.
for _ in $(seq 100); do
  reg_pid=$(main_pid $reg_unit)
  [ "$reg_pid" != 0 ] && [ "$reg_pid" != "$reg_pid_before" ] && break
  sleep 0.05
done
if [ "$reg_pid" != 0 ] && [ "$reg_pid" != "$reg_pid_before" ]; then
  ok "systemd restarted the registry side"
else
  fail "the registry side was not restarted"
fi
expect "the next list works" "$(api list "$sorted_list")" "$want_list"
expect "the next delete works" "$(api delete '{"id":"Music","id_type":"sync_share"}')" "$want_null"
expect "registry after it" "$(cat $reg)" "$(unpaired_music)"
cp $dir/vornTEV.info $reg

echo "== remove and purge"
systemctl enable $unit >/dev/null 2>&1
apt-get remove -y $pkg </dev/null >$dir/apt.log 2>&1 || { fail "apt remove"; cat $dir/apt.log; }
expect "remove stopped both sides and the socket" "$(systemctl is-active $unit $reg_socket $reg_unit)" \
  $'inactive\ninactive\ninactive'
if [ ! -e /usr/bin/$pkg ] && [ ! -e /usr/lib/$pkg ]; then
  ok "remove took the programs"
else
  fail "remove left the programs"
fi
if [ -f /etc/default/$pkg ] && [ -f /etc/$pkg/token ]; then
  ok "remove kept configuration and token"
else
  fail "remove took the configuration or the token"
fi
if getent passwd $pkg >/dev/null && getent group $pkg >/dev/null; then
  ok "remove kept the user and group"
else
  fail "remove took the user or the group"
fi
# The certificate is the administrator's, so theirs to take away: purge
# takes only what the package and the service made.
rm -f /etc/$pkg/cert.pem /etc/$pkg/key.pem
apt-get purge -y $pkg </dev/null >$dir/apt.log 2>&1 || { fail "apt purge"; cat $dir/apt.log; }
if [ ! -e /etc/default/$pkg ] && [ ! -e /etc/$pkg ]; then
  ok "purge took configuration, both tokens and their directory"
else
  fail "purge left configuration, a token or /etc/$pkg: $(ls -A /etc/$pkg 2>&1)"
fi
if ! getent passwd $pkg >/dev/null && ! getent group $pkg >/dev/null; then
  ok "purge took the user and group"
else
  fail "purge left the user or the group"
fi
links=$(find /etc/systemd/system -name "$pkg*" 2>/dev/null)
expect "purge took the enablement links" "$links" ""
expect "the registry is never touched" "$(cat $reg)" "$(cat $dir/vornTEV.info)"

if [ "$failures" -eq 0 ]; then
  echo "all boot checks passed"
  echo passed >$dir/result
else
  echo "$failures boot check(s) failed"
  echo "$failures failed" >$dir/result
fi
exit 0
