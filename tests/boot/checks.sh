#!/bin/bash
# The cases of the boot test, run inside the booted container by
# vorn-boot-checks.service (see boot_test.sh), which powers the container
# off when this ends. Writes "passed" or the count of failures to
# /root/vorn-boot/result; everything it prints goes to checks.log.
#
# In order: install (disabled and stopped); start with no registry
# directory and the first answer; the directory made after start, and made
# again while the service runs; the API, the page and the 401s over HTTP;
# the sandbox in force; delete on each registry setup; a module failure
# logged once; readiness, /healthz and an audit line in the journal; HTTPS
# through /etc/default/webapi-host and a restart; stop
# with slow and idle connections; a start refused without /usr/vorn;
# upgrade; remove; purge; the journal.
set -uo pipefail
dir=/root/vorn-boot
pkg=webapi-host
version=${VORN_VERSION:?}
etc=/usr/vorn/etc
reg=$etc/vornTEV.info
unit=$pkg.service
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
main_pid() { systemctl show -P MainPID $unit; }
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
expect "stopped after install" "$(systemctl is-active $unit)" inactive

echo "== start, no registry directory yet"
rm -rf $etc
t0=$(now_ms)
if systemctl start $unit && wait_for_answer; then
  ok "start and first answer in $(($(now_ms) - t0)) ms"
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
expect "token file" "$(stat -c '%a %U' /etc/$pkg /etc/$pkg/token)" $'700 root\n600 root'

echo "== sandbox in force"
pid=$(main_pid)
proc_status=$(cat "/proc/$pid/status")
expect "NoNewPrivs" "$(awk '/^NoNewPrivs:/{print $2}' <<<"$proc_status")" 1
expect "seccomp filter" "$(awk '/^Seccomp:/{print $2}' <<<"$proc_status")" 2
# The bounding set is the unit's CapabilityBoundingSet=, which is what the
# registry writes need (see the unit) and nothing more.
caps=(chown dac_override dac_read_search fowner fsetid kill setgid setuid setpcap linux_immutable
  net_bind_service net_broadcast net_admin net_raw ipc_lock ipc_owner sys_module sys_rawio
  sys_chroot sys_ptrace sys_pacct sys_admin sys_boot sys_nice sys_resource sys_time
  sys_tty_config mknod lease audit_write audit_control setfcap mac_override mac_admin syslog
  wake_alarm block_suspend audit_read perfmon bpf checkpoint_restore)
unit_caps=$(systemctl show -P CapabilityBoundingSet $unit)
expect "the unit's capabilities" "$unit_caps" "cap_chown cap_dac_override cap_fowner cap_sys_admin"
mask=0
for cap in $unit_caps; do
  for i in "${!caps[@]}"; do [ "cap_${caps[$i]}" = "$cap" ] && mask=$((mask | (1 << i))); done
done
expect "capability bounding set in force" \
  "$(awk '/^CapBnd:/{print $2}' <<<"$proc_status" | sed 's/^0*//')" "$(printf '%x' $mask)"
expect "/ read-only" "$(awk '$5 == "/" {split($6, o, ","); r = o[1]} END {print r}' "/proc/$pid/mountinfo")" ro

echo "== delete on each registry setup"
id -u vornsync >/dev/null 2>&1 || useradd --system --no-create-home vornsync
# name | owner of the directory | owner of the file | mode | attributes (name=value ...)
cases="root-0644|root|root|0644|
root-0600|root|root|0600|
trusted-attribute|root|root|0644|trusted.vorn.label=tool
security-attribute|root|root|0644|security.vorn=tool
acl|root|root|0640|acl:u:vornsync:r
other-user-attribute|root|vornsync|0644|user.vorn.origin=sync
other-user-0600|root|vornsync|0600|
other-user-directory|vornsync|vornsync|0600|user.vorn.origin=sync"
while IFS='|' read -r name dir_owner owner mode attrs; do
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
  meta_before=$(stat -c '%U:%G %a' $reg; getfattr --absolute-names -d -m - $reg)
  expect "$name: list" "$(api list "$sorted_list")" "$want_list"
  expect "$name: get" "$(api get '{"id":"90C2E7AA"}')" \
    '{"success":true,"data":{"clients":[{"id":"90C2E7AA","name":"design-mac"}]}}'
  expect "$name: delete" "$(api delete '{"id":"Music","id_type":"sync_share"}')" "$want_null"
  expect "$name: registry bytes" "$(cat $reg)" "$(unpaired_music)"
  expect "$name: owner, mode, attributes" \
    "$(stat -c '%U:%G %a' $reg; getfattr --absolute-names -d -m - $reg)" "$meta_before"
  expect "$name: no temporary file left" "$(ls -A $etc)" vornTEV.info
done <<<"$cases"
chown root: $etc
rm -f $reg
cp $dir/vornTEV.info $reg

echo "== a module failure, logged once at its priority"
printf 'not a section file\n' >$reg
journalctl --sync
from=$(cursor)
expect "list on a malformed registry" "$(api list '{}')" '{"success":false,"error":{"code":705}}'
sleep 0.2
journalctl --sync
line='list:44 Fail to enumerate vornTEV.info sections.'
entries=$(journalctl -u $unit --after-cursor "$from" -o json --output-fields=PRIORITY,MESSAGE |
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
from=$(cursor)
expect "a delete to audit" "$(api delete '{"id":["Music","a\nb"],"id_type":"sync_share"}')" "$want_null"
audit_id=59f3f6ba9b284f51a61bfe2287ca6774
# (A field match with --after-cursor can miss the entry right after the
# cursor: the unit's entries are read and the audit one picked out.)
audit_entry() {
  journalctl -u $unit --after-cursor "$from" -o json \
    --output-fields=MESSAGE_ID,MESSAGE,PRIORITY,WEBAPI_AUDIT_TOKEN,WEBAPI_AUDIT_OUTCOME,WEBAPI_AUDIT_PEER |
    grep -F "\"MESSAGE_ID\":\"$audit_id\""
}
for _ in $(seq 50); do
  journalctl --sync
  [ -n "$(audit_entry)" ] && break
  sleep 0.1
done
expect "the audit line in the journal" \
  "$(journalctl -u $unit --after-cursor "$from" -o cat | grep '^audit ')" \
  'audit delete peer=127.0.0.1 token=full api=VORN.TEV.Server.Pair/1 status=200 outcome=success part=1/1 id_type="sync_share" id=["Music","a\nb"]'
expect "its message ID, priority (notice) and fields" \
  "$(audit_entry | grep -o '"\(MESSAGE_ID\|PRIORITY\|WEBAPI_AUDIT_[A-Z]*\)":"[^"]*"' | sort | paste -sd' ')" \
  "\"MESSAGE_ID\":\"$audit_id\" \"PRIORITY\":\"5\" \"WEBAPI_AUDIT_OUTCOME\":\"success\" \"WEBAPI_AUDIT_PEER\":\"127.0.0.1\" \"WEBAPI_AUDIT_TOKEN\":\"full\""
expect "the documented query finds it" "$(journalctl MESSAGE_ID=$audit_id -o cat | tail -n 1)" \
  "$(journalctl -u $unit --after-cursor "$from" -o cat | grep '^audit ')"
expect "the audit line not also on standard error" \
  "$(journalctl -u $unit --after-cursor "$from" -o cat | grep -c '^webapi-host: audit')" 0
cp $dir/vornTEV.info $reg

echo "== HTTPS (/etc/default/$pkg) and restart"
install -m 0600 $dir/cert.pem $dir/key.pem /etc/$pkg/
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

echo "== start refused without /usr/vorn"
mv /usr/vorn /usr/vorn.saved
journalctl --sync
from=$(cursor)
if systemctl start $unit 2>/dev/null; then
  fail "start without /usr/vorn"
else
  ok "start without /usr/vorn fails"
fi
systemctl stop $unit # no restart while /usr/vorn is away
journalctl --sync
if journalctl -u $unit --after-cursor "$from" -o cat | grep -q '226/NAMESPACE'; then
  ok "the journal names the namespace failure"
else
  fail "the journal names the namespace failure"
  journalctl -u $unit --after-cursor "$from" -o cat
fi
systemctl reset-failed $unit
mv /usr/vorn.saved /usr/vorn


echo "== upgrade"
systemctl start $unit
wait_for_answer || fail "start before upgrade"
pid_before=$(main_pid)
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
if wait_for_answer && [ "$(main_pid)" != "$pid_before" ]; then
  ok "upgrade restarted the service"
else
  fail "upgrade restarted the service"
fi
expect "list after upgrade" "$(api list "$sorted_list")" "$want_list"

echo "== security exposure"
systemd-analyze security --no-pager $unit >$dir/security.log 2>&1
exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' $dir/security.log)
echo "systemd-analyze security: $exposure"
# 2.1 without CAP_SYS_ADMIN, which keeping trusted.* and security.* attributes takes.
if [ -n "$exposure" ] && [ "${exposure/./}" -le 23 ]; then
  ok "exposure $exposure, at most 2.3"
else
  fail "exposure '$exposure' above 2.3"
  cat $dir/security.log
fi

echo "== the journal"
journal=$(journalctl -u $unit -o cat)
for bad in SIGSYS 'status=31' EPERM 'Operation not permitted' SIGKILL 'Killing process' 'code=killed'; do
  n=$(grep -cF -- "$bad" <<<"$journal")
  expect "no '$bad' in the journal" "$n" 0
done
grep -F -e SIGSYS -e EPERM -e 'not permitted' -e Kill -e killed <<<"$journal" | head -n 5

echo "== remove and purge"
systemctl enable $unit >/dev/null 2>&1
apt-get remove -y $pkg </dev/null >$dir/apt.log 2>&1 || { fail "apt remove"; cat $dir/apt.log; }
expect "remove stopped the service" "$(systemctl is-active $unit)" inactive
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
# The certificate is the administrator's, so theirs to take away: purge
# takes only what the package and the service made.
rm -f /etc/$pkg/cert.pem /etc/$pkg/key.pem
apt-get purge -y $pkg </dev/null >$dir/apt.log 2>&1 || { fail "apt purge"; cat $dir/apt.log; }
if [ ! -e /etc/default/$pkg ] && [ ! -e /etc/$pkg ]; then
  ok "purge took configuration, both tokens and their directory"
else
  fail "purge left configuration, a token or /etc/$pkg: $(ls -A /etc/$pkg 2>&1)"
fi
links=$(find /etc/systemd/system -name "$unit" 2>/dev/null)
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
