#!/usr/bin/env bash
# The server under attack: runs each mode of voice-lumna-stress against a fresh test server
# (attackers from 127.0.0.2 and up, an honest client from 127.0.0.1 every second) and prints one
# line per attack with its figures against the targets.
# Usage: build/bin/stress_bench [-v] [ATTACK...]   (-v: the tool's full output too)
# Exits with status 1 when any attack misses a target.
set -uo pipefail
bin="$(cd "$(dirname "$0")" && pwd)"
stress="$bin/voice-lumna-stress"
verbose=0
if [[ "${1:-}" == "-v" ]]; then
  verbose=1
  shift
fi
only=("$@")

# Reads "key=value" pairs of the summary line into the array v.
declare -A v
run() {
  local out
  out="$("$stress" "$@" 2>&1)"
  [[ $verbose == 1 ]] && printf '%s\n' "$out" >&2
  v=()
  local summary
  summary="$(grep '^summary ' <<<"$out" | tail -n 1)"
  for kv in $summary; do
    [[ "$kv" == *=* ]] && v["${kv%%=*}"]="${kv#*=}"
  done
  [[ -n "$summary" ]]
}

# check VALUE OP LIMIT: prints PASS or FAIL for a numeric comparison.
check() {
  awk -v a="${1:-nan}" -v op="$2" -v b="$3" 'BEGIN {
    if (a == "nan") { print "FAIL"; exit }
    ok = (op == "<=") ? (a + 0 <= b + 0) : (op == ">=") ? (a + 0 >= b + 0) : (a + 0 == b + 0)
    print ok ? "PASS" : "FAIL" }'
}

# line FORMAT NAME VERDICT ARGS...: prints one attack's line; a verdict other than PASS (or
# none, for a run without its summary) fails the whole run.
failures=0
line() {
  local format="$1"
  shift
  # shellcheck disable=SC2059
  printf "$format" "$@"
  [[ "${2:-}" == PASS ]] || failures=$((failures + 1))
}

verdict() {
  local all=PASS
  for r in "$@"; do [[ "$r" == PASS ]] || all=FAIL; done
  echo "$all"
}

honest() {
  echo "honest ${v[honest_ok]:-?} ok/${v[honest_failed]:-?} failed, max ${v[honest_max_ms]:-?} ms"
}

stop() {
  [[ "${v[clean_stop]:-0}" == 1 ]] && echo "clean stop" || echo "NO clean stop"
}

wanted() {
  [[ ${#only[@]} == 0 ]] && return 0
  local o
  for o in "${only[@]}"; do [[ "$o" == "$1" ]] && return 0; done
  return 1
}

flood() {  # name, extra flags
  local name="$1"
  shift
  if ! run handshake-flood "$@"; then
    line '%-34s FAIL (no summary)\n' "$name"
    return
  fi
  local r
  r="$(verdict "$(check "${v[honest_failed]}" == 0)" "$(check "${v[honest_max_ms]}" '<=' 500)" \
    "$(check "${v[rss_peak_mb]}" '<=' 256)" "$(check "${v[clean_stop]}" == 1)")"
  line '%-34s %s  %s (<= 500 ms), rss %s MB (<= 256), %s Initials/s, %s Retry, %s; %s\n' \
    "$name" "$r" "$(honest)" "${v[rss_peak_mb]}" "${v[initials_per_s]}" "${v[retries]}" "$(stop)" \
    "server state for ${v[stateful]} connections"
}

if wanted handshake-flood; then
  flood "handshake flood 2000/s"
  flood "handshake flood 2000/s, follow Retry" --follow-retry
fi

if wanted voice-flood; then
  if run voice-flood; then
    r="$(verdict "$(check "${v[honest_failed]}" == 0)" "$(check "${v[honest_max_ms]}" '<=' 500)" \
      "$(check "${v[other_voice_pct]}" '>=' 90)" "$(check "${v[clean_stop]}" == 1)")"
    line '%-34s %s  %s (<= 500 ms), other voice %s %% relayed (>= 90), flood %s/s relayed %s/s, rss %s MB; %s\n' \
      "voice flood 30000/s" "$r" "$(honest)" "${v[other_voice_pct]}" "${v[flood_per_s]}" \
      "${v[flood_relayed_per_s]}" "${v[rss_peak_mb]}" "$(stop)"
  else
    line '%-34s FAIL (no summary)\n' "voice flood 30000/s"
  fi
fi

if wanted ping-no-read; then
  if run ping-no-read; then
    r="$(verdict "$(check "${v[rss_peak_mb]}" '<=' 96)" "$(check "${v[clean_stop]}" == 1)")"
    line '%-34s %s  rss %s MB (<= 96), %s of 10 ended by the server, %s; %s\n' \
      "10 clients Ping, never read" "$r" "${v[rss_peak_mb]}" "${v[ended]}" "$(honest)" "$(stop)"
  else
    line '%-34s FAIL (no summary)\n' "10 clients Ping, never read"
  fi
fi

if wanted idle; then
  if run idle; then
    r="$(verdict "$(check "${v[open_past_20s]}" == 0)" "$(check "${v[clean_stop]}" == 1)")"
    line '%-34s %s  %s open longer than 20 s (0), %s closed by the server, %s refused, rss %s MB, %s; %s\n' \
      "1000 idle connections" "$r" "${v[open_past_20s]}" "${v[closed]}" "${v[refused]}" \
      "${v[rss_peak_mb]}" "$(honest)" "$(stop)"
  else
    line '%-34s FAIL (no summary)\n' "1000 idle connections"
  fi
fi

if wanted hijack; then
  if run hijack; then
    r="$(verdict "$(check "${v[moved]}" == 0)" "$(check "${v[spoofed_relayed]}" == 0)" \
      "$(check "${v[clean_stop]}" == 1)")"
    line '%-34s %s  voice moved: %s, attacker got %s, spoofed relayed %s (all 0); %s\n' \
      "hijack from another address" "$r" "$([[ ${v[moved]} == 0 ]] && echo no || echo yes)" \
      "${v[attacker_got]}" "${v[spoofed_relayed]}" "$(stop)"
  else
    line '%-34s FAIL (no summary)\n' "hijack from another address"
  fi
fi

slow_chat() {  # name, server flags after the database
  local name="$1"
  shift
  local db_dir
  db_dir="$(mktemp -d)"
  if run slow-chat --count 20 "${sources[@]}" -- --db "$db_dir/chat.db" "$@"; then
    local per_reader r
    per_reader="$(awk -v p="${v[rss_peak_mb]}" -v s="${v[rss_start_mb]:-nan}" \
      'BEGIN { if (s == "nan") print "nan"; else printf "%.2f", (p - s) / 20 }')"
    r="$(verdict "$(check "$per_reader" '<=' 1.3)" "$(check "${v[ended]}" == 20)" \
      "$(check "${v[clean_stop]}" == 1)")"
    line '%-34s %s  %s MB per reader (<= 1.3; rss %s MB, %s at start), %s of 20 ended by the server, reading subscriber got %s of %s, %s; %s\n' \
      "$name" "$r" "$per_reader" "${v[rss_peak_mb]}" \
      "${v[rss_start_mb]}" "${v[ended]}" "${v[reader_got]}" "${v[posts]}" "$(honest)" "$(stop)"
  else
    line '%-34s FAIL (no summary)\n' "$name"
  fi
  rm -rf "$db_dir"
}

if wanted slow-chat; then
  # Stored posts go to a database file, so the growth is what the readers cost, not the chat.
  # With the chat budgets off, one member's 150 posts a second fill the stalled queues; with
  # the defaults it takes twelve members, each held to its own budget and all to the shared one.
  sources=()
  slow_chat "20 chat readers that never read" --chat-budget 0
  sources=(--sources 12)
  slow_chat "20 stalled readers, default budget"
fi

if wanted chat-burst; then
  if run chat-burst; then
    r="$(verdict "$(check "${v[readers_ended]}" == 0)" "$(check "${v[reader_missed]}" == 0)" \
      "$(check "${v[honest_refused]}" == 0)" "$(check "${v[honest_max_ms]}" '<=' 1000)" \
      "$(check "${v[clean_stop]}" == 1)")"
    line '%-34s %s  %s readers ended (0), %s broadcasts missed (0), honest posts %s refused (0), slowest %s ms (<= 1000), rss %s MB; %s\n' \
      "chat bursts of 5, 30, 120 posters" "$r" "${v[readers_ended]}" "${v[reader_missed]}" \
      "${v[honest_refused]}" "${v[honest_max_ms]}" "${v[rss_peak_mb]}" "$(stop)"
  else
    line '%-34s FAIL (no summary)\n' "chat bursts of 5, 30, 120 posters"
  fi
fi

(( failures == 0 ))
