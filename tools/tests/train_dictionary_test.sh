#!/usr/bin/env bash
# train_dictionary_test.sh -- tools/train-dictionary gives an operator's dictionary an ID of
# its own, so that a subscriber still holding the built-in dictionary fails with "Dictionary
# mismatch" instead of decoding wrong bytes; and it refuses IDs that would defeat that.
# Exits 77 (skipped) without the zstd tool.
set -euo pipefail

command -v zstd >/dev/null || { echo "SKIP: zstd not found"; exit 77; }
: "${TARNWHEEL_SOURCE_DIR:?}" "${TARNWHEEL_CORPUS:?}"
train="$TARNWHEEL_SOURCE_DIR/tools/train-dictionary"
builtin="$TARNWHEEL_SOURCE_DIR/server/data/tarnwheel.dict"
builtin_id=1612007021

work=$(mktemp -d /tmp/tarnwheel-train-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

dict_id() { od -An -tu4 -j4 -N4 "$1" | tr -d ' '; }

# A capture of "live" traffic: other events than the built-in dictionary was trained on.
"$TARNWHEEL_CORPUS" --seed 7 --count 5000 >"$work/events.jsonl"
head -n 1 "$work/events.jsonl" | tr -d '\n' >"$work/event.json"

[ "$(dict_id "$builtin")" = "$builtin_id" ] || fail "the built-in dictionary's ID is not $builtin_id"

# IDs that are refused before any training; nothing is written.
while IFS='|' read -r what env args message; do
  set +e
  # shellcheck disable=SC2086
  out=$(env $env "$train" "$work/refused.dict" $args 2>&1)
  status=$?
  set -e
  [ "$status" = 1 ] || fail "$what: exit status $status"
  [[ "$out" == *"$message"* ]] || fail "$what: said '$out'"
  [ ! -e "$work/refused.dict" ] || fail "$what: wrote a dictionary"
done <<CASES
built-in ID for own traffic|DICT_ID=$builtin_id|$work/events.jsonl|is the built-in dictionary's
reserved low ID|DICT_ID=32767|$work/events.jsonl|DICT_ID must be a whole number from 32768
ID above the user range|DICT_ID=2147483648|$work/events.jsonl|DICT_ID must be a whole number
not a number|DICT_ID=12ab3456|$work/events.jsonl|DICT_ID must be a whole number
built-in events under another ID|DICT_ID=40000 CORPUS=$TARNWHEEL_CORPUS||would give its bytes another name
CASES

# Trained on the capture without an ID: one drawn from the user range, not the built-in one.
"$train" "$work/own.dict" "$work/events.jsonl" 2>"$work/train.log" || { cat "$work/train.log"; fail "training failed"; }
id=$(dict_id "$work/own.dict")
[ "$id" != "$builtin_id" ] || fail "the new dictionary took the built-in ID"
[ "$id" -ge 32768 ] && [ "$id" -le 2147483647 ] || fail "ID $id is outside the user range"
grep -q "ID $id)" "$work/train.log" || fail "the tool did not report ID $id: $(cat "$work/train.log")"

# A frame made with the new dictionary (level 3, dictionary ID in the header, as the daemon
# makes them) decodes with it, and a decoder holding the built-in dictionary says why not.
zstd -q -3 -D "$work/own.dict" -c "$work/event.json" >"$work/event.zst"
zstd -q -d -D "$work/own.dict" -c "$work/event.zst" | cmp -s - "$work/event.json" || fail "round trip with the new dictionary"
if zstd -d -D "$builtin" -c "$work/event.zst" >"$work/decoded" 2>"$work/decode.log"; then
  fail "the built-in dictionary decoded a frame of the new one"
fi
grep -q "Dictionary mismatch" "$work/decode.log" || fail "no mismatch reported: $(cat "$work/decode.log")"

# An ID given by the operator is used as given.
DICT_ID=40000 "$train" "$work/given.dict" "$work/events.jsonl" 2>/dev/null || fail "training with DICT_ID failed"
[ "$(dict_id "$work/given.dict")" = 40000 ] || fail "DICT_ID=40000 gave ID $(dict_id "$work/given.dict")"
echo "train-dictionary test passed"
