#!/usr/bin/env bash
# The README's commands, each run as a user runs it (through make, from the
# checkout, with the build folder named relative to it) in a short form, so
# that none of them can stop working unseen.
#   readme_commands.sh <command> <source tree> <build tree>
# <command>: make, demo, install, deb, fleet, bench, master_rate, mqtt_rate.
# `make test`, `make fuzz` (FUZZ_SECONDS=3), `make soak` (through `make
# soak-asan`) run in every `make test` before CTest; bench/bus_commands_bench.py
# in `make bench` (BENCH_COMMANDS=10); `make soak-month` as CTest's
# soak_month_short (scripts/soak_month.py for 3 minutes); the Windows commands in CI after it
# (.ci/run: make windows-test, which makes make windows, and make windows-msi).
# tests/doc_check.py holds this list against the README's:
# Run elsewhere: test fuzz soak soak-month bus_commands_bench windows windows-test windows-msi
set -euo pipefail
WHICH=$1
ROOT=$(cd "$2" && pwd)
BUILD_ABS=$(cd "$3" && pwd)
# The make of `make test` must not hand its job server or level down.
unset MAKEFLAGS MFLAGS MAKELEVEL MAKEOVERRIDES
cd "$ROOT"
BUILD=$(realpath --relative-to="$ROOT" "$BUILD_ABS")
T=$(mktemp -d /tmp/torvane-readme-XXXXXX)  # the demo's binary and folder
S=$(mktemp -d /tmp/torvane-readme-out-XXXXXX)  # what the test keeps of it
TMUX_SOCK=torvane-readme-$$
cleanup() {
  tmux -L "$TMUX_SOCK" kill-server 2>/dev/null || true
  rm -rf "$T" "$S"
}
trap cleanup EXIT
fail() { echo "FAIL ($WHICH): $*" >&2; exit 1; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# One `make demo` in a real terminal (tmux), stopped with Ctrl-C once the table
# serves boiler 1's readings. The master and simulator run from a copy of the
# binary under $T, so every process the demo started can be found afterwards.
run_demo() {  # run_demo <n>
  local n=$1 port status
  port=$(free_port)
  rm -f "$S/status.$n"
  # The terminal runs a script of its own, whose command line does not name $T.
  cat >"$S/demo.$n.sh" <<RUN
cd '$ROOT'
TORVANE='$T/bin/torvane' make demo BUILD='$BUILD' DEMO_DIR='$T/demo' HTTP_PORT=$port >'$S/demo.$n.out' 2>&1
echo \$? >'$S/status.$n'
sleep 600
RUN
  tmux -L "$TMUX_SOCK" new-session -d -s "demo$n" -x 200 -y 50 "bash $S/demo.$n.sh"
  local served=no
  for _ in $(seq 120); do
    if curl -sf "http://127.0.0.1:$port/gl/rtd" 2>/dev/null | grep -q '"l1_'; then served=yes; break; fi
    sleep 0.5
  done
  [[ $served == yes ]] || fail "run $n: /gl/rtd never served boiler 1: $(tail -20 "$S/demo.$n.out")"
  tmux -L "$TMUX_SOCK" send-keys -t "demo$n" C-c
  for _ in $(seq 60); do [[ -s $S/status.$n ]] && break; sleep 0.5; done
  [[ -s $S/status.$n ]] || fail "run $n: make demo did not end after Ctrl-C"
  status=$(cat "$S/status.$n")
  [[ $status == 0 ]] || fail "run $n: make demo ended with $status: $(tail -20 "$S/demo.$n.out")"
  ! grep -q 'Error\|Interrupt' "$S/demo.$n.out" ||
    fail "run $n: make reported a failure: $(tail -5 "$S/demo.$n.out")"
  grep -q 'demo: stopped' "$S/demo.$n.out" || fail "run $n: no stop line"
  sleep 1
  local left
  left=$(pgrep -af -- "$T" || true)
  [[ -z $left ]] || fail "run $n: processes left behind: $left"
  tmux -L "$TMUX_SOCK" kill-session -t "demo$n" 2>/dev/null || true
}

case $WHICH in
  make)
    make BUILD="$BUILD" >"$T/out" 2>&1 || fail "$(tail -20 "$T/out")"
    "$BUILD_ABS/torvane" -v >/dev/null || fail "build/torvane -v"
    ;;
  demo)
    mkdir -p "$T/bin"
    cp "$BUILD_ABS/torvane" "$T/bin/torvane"
    run_demo 1
    grep -q "wrote $T/demo/torvane.ini" "$S/demo.1.out" || fail "first run did not say it wrote torvane.ini"
    # The user edits the demo's settings; the second run keeps them.
    printf '\n; edited by the user\n' >>"$T/demo/torvane.ini"
    run_demo 2
    grep -q 'edited by the user' "$T/demo/torvane.ini" || fail "the edited torvane.ini was overwritten"
    grep -q "keeping $T/demo/torvane.ini" "$S/demo.2.out" || fail "second run did not say it kept torvane.ini"
    ;;
  install)
    make install BUILD="$BUILD" DESTDIR="$T/dest" PREFIX=/usr/local >"$T/out" 2>&1 || fail "$(tail -20 "$T/out")"
    [[ -x $T/dest/usr/local/bin/torvane ]] || fail "no /usr/local/bin/torvane under DESTDIR"
    [[ -f $T/dest/usr/local/lib/systemd/system/torvane.service ]] || fail "no unit"
    grep -q 'Next steps' "$T/out" || fail "make install printed no next steps: $(cat "$T/out")"
    grep -q 'systemctl daemon-reload && systemctl enable --now torvane' "$T/out" || fail "no enable step"
    ;;
  deb)
    make deb BUILD="$BUILD" >"$T/out" 2>&1 || fail "$(tail -20 "$T/out")"
    deb=$(ls -t "$BUILD_ABS"/torvane_*.deb | head -1)
    listing=$(dpkg-deb -c "$deb")
    grep -q './usr/bin/torvane$' <<<"$listing" || fail "$deb holds no /usr/bin/torvane"
    ;;
  fleet)
    make fleet BUILD="$BUILD" FLEET_SITES=3 FLEET_SECONDS=30 \
      FLEET_FLAGS="--bridged 1 --check --min-poll 0.95" || fail "make fleet"
    ;;
  bench)
    BENCH_QUICK=1 BENCH_SECONDS=2 BENCH_COMMANDS=10 make bench BUILD="$BUILD" \
      BENCH_ARGS=--benchmark_min_time=0.01 || fail "make bench"
    ;;
  master_rate | mqtt_rate)
    BENCH_SECONDS=4 /usr/bin/python3 "bench/$WHICH.py" "$BUILD/torvane" || fail "bench/$WHICH.py"
    ;;
  *) fail "unknown command" ;;
esac
echo "$WHICH: ok"
