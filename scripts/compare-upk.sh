#!/usr/bin/env bash
# Runs the same `upk flash` scenarios (one port, --json, --record, refused hardware, a silent and a
# defective instrument, a bad page, a missing port, a bad file, --repeat, two ports) with two upk
# binaries against `upk simulate` and compares what each printed, its exit codes and its record
# lines, with times, rates and the order of the two ports' lines taken out.
# usage: scripts/compare-upk.sh OLD_UPK NEW_UPK     (exit 0: the same)
set -u
scenarios() { # UPK OUTDIR
upk=$1; out=$2; mkdir -p "$out"
work=$(mktemp -d); cd "$work"
head -c 4096 < <(yes 'firmware image bytes ') > image.bin
"$upk" pack --page-size 264 --hw 2.105.3 --hw-list 3,7 --sw 1.2.0.3 --page-header 0011223344556677 image.bin s.upk >/dev/null
printf 'not an update' > bad.upk
norm() { sed -E -e "s#$work#W#g" -e 's/[0-9]+\.[0-9]+ s/T s/g' -e 's/"elapsed":[0-9.e+-]+/"elapsed":T/g' \
  -e 's/"(start|end)":"[^"]*"/"\1":T/g' -e 's#/dev/pts/[0-9]+#PTS#g' -e 's/[0-9.]+ KiB\/s/R KiB\/s/g' -e 's/[0-9]+ B\/s/R B\/s/g' -e 's/"rate":[0-9.e+-]+/"rate":R/g' -e 's/"eta":[0-9.e+-]+/"eta":E/g' \
  -e 's/"time":"[^"]*"/"time":T/g' -e 's/, [0-9]+ s left/, N s left/g'; }
sim() { # name args...
  local name=$1; shift
  coproc S { exec "$upk" simulate --pty --link "$work/$name" --baud 0 "$@" --expect s.upk; }
  SP=$S_PID; read -r -t 10 -u "${S[0]}" _p
}
run() { # scenario-name command...
  local n=$1; shift
  "$@" > "$out/$n.out" 2> "$out/$n.err"; echo "exit $?" >> "$out/$n.out"
  for f in "$out/$n.out" "$out/$n.err"; do norm < "$f" > "$f.n"; mv "$f.n" "$f"; done
}
sim a --start-on-open; run ok "$upk" flash --port "$work/a" --yes s.upk; wait $SP 2>/dev/null
sim a --start-on-open; run json "$upk" flash --port "$work/a" --yes --json --record rec1.jsonl s.upk; wait $SP 2>/dev/null
norm < rec1.jsonl > "$out/rec1.jsonl"
sim a --start-on-open --hw 2.106.3; run hw "$upk" flash --port "$work/a" --yes s.upk; kill $SP 2>/dev/null; wait $SP 2>/dev/null
sim a --start-on-open --hw 2.106.3; run hwjson "$upk" flash --port "$work/a" --yes --json --record rec2.jsonl s.upk; kill $SP 2>/dev/null; wait $SP 2>/dev/null
norm < rec2.jsonl > "$out/rec2.jsonl"
sim a --start-on-open --silent; run silent "$upk" flash --port "$work/a" --yes --timeout 1 --json s.upk; kill $SP 2>/dev/null; wait $SP 2>/dev/null
sim a --start-on-open --defective-at 2; run defective "$upk" flash --port "$work/a" --yes --json s.upk; kill $SP 2>/dev/null; wait $SP 2>/dev/null
sim a --start-on-open --bad-page 40; run badpage "$upk" flash --port "$work/a" --yes s.upk; kill $SP 2>/dev/null; wait $SP 2>/dev/null
run noport "$upk" flash --port "$work/none" --yes --open-timeout 1 --json --record rec3.jsonl s.upk
run badfile "$upk" flash --port "$work/none" --yes --json bad.upk
sim a --start-on-open --runs 2; run repeat "$upk" flash --port "$work/a" --yes --repeat --count 2 --json --record rec4.jsonl s.upk; kill $SP 2>/dev/null; wait $SP 2>/dev/null
norm < rec4.jsonl > "$out/rec4.jsonl"
sim a --start-on-open; A=$SP; sim b --start-on-open --hw 2.106.3; B=$SP
run two "$upk" flash --port "$work/a" --port "$work/b" --yes --record rec5.jsonl s.upk; kill $A $B 2>/dev/null; wait 2>/dev/null
sort rec5.jsonl | norm > "$out/rec5.jsonl"
sim a --start-on-open; A=$SP; sim b --start-on-open; B=$SP
run twojson "$upk" flash --port "$work/a" --port "$work/b" --yes --json s.upk; kill $A $B 2>/dev/null; wait 2>/dev/null
sort "$out/twojson.out" -o "$out/twojson.out"
cd /; rm -rf "$work"
}
old=$(realpath "$1"); new=$(realpath "$2")
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
(scenarios "$old" "$dir/old") >/dev/null 2>&1
(scenarios "$new" "$dir/new") >/dev/null 2>&1
for f in "$dir"/old/* "$dir"/new/*; do sort "$f" -o "$f"; done
if diff -r "$dir/old" "$dir/new"; then
  echo "the same: $(ls "$dir/old" | wc -l) outputs of $(ls "$dir/old" | grep -c '\.out$') scenarios"
else
  exit 1
fi
