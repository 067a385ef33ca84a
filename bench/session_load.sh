#!/usr/bin/env bash
# Whole-process cost of `session.load` through the real `molvek stdio` against Python's
# `json.loads` of each line of the same file, on three shapes of log of R records each, written
# through session.append-all in batches of 1000:
#   - coding: turns of four as a coding session has them: the user's question, the assistant's
#     answer with a tool call, the tool's output (a build log, with line feeds, quotes and `&&`
#     in it) and the assistant's reply in Markdown (100,000 records: about 35 MiB);
#   - chat: a user's question of about 18 words and the assistant's answer of about 45, each as
#     a text block, the answer with its stop_reason and usage, some words outside ASCII (Latin
#     accents, Cyrillic, Greek, Japanese, typographic quotes and dashes; 100,000 records: about
#     37 MiB);
#   - chat-string: the chat, its user messages' content a plain string, as many clients send it;
#   - chat-run: short turns as a chat run writes them: the user's line of 18-45 words as a plain
#     string, the assistant's answer of 18-45 words as a text block with its stop_reason and the
#     run's whole usage (schema version, total and cache counts), some words outside ASCII
#     (100,000 records: about 33 MiB).
# For each shape and run: the wall time (and MB/s) of both, pinned to the same CPUs (LOAD_CPUS,
# by default the machine's last two), their ratio (goal at least 3), the CPU ratio, the reply
# line and the peak resident memory against the file (goal at most 1.2). With
# MOLVEK_BASELINE_BIN (a Release molvek of an earlier version) each run also times that
# program on the same log right after, and the ratio of the two is printed.
#
#   bench/session_load.sh [records=100000] [runs=3] [shapes="coding chat chat-string chat-run"]
# MOLVEK_BIN names the program to measure; without it build/release is built.
set -euo pipefail
export LC_ALL=C

top=$(cd "$(dirname "$0")/.." && pwd)
records=${1:-100000}
runs=${2:-3}
shapes=${3:-coding chat chat-string chat-run}
bin=${MOLVEK_BIN:-}
baseline=${MOLVEK_BASELINE_BIN:-}
if [ -z "$bin" ]; then
  build="$top/build/release"
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOLVEK_BUILD_TESTS=OFF \
      -DMOLVEK_BUILD_BENCH=ON >/dev/null
  fi
  ninja -C "$build" -j2 molvek >/dev/null
  bin="$build/cmd/molvek/molvek"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# The append requests of $2 records of shape $1, on standard output.
append_requests() {
  python3 - "$1" "$2" <<'PY'
import json, random, sys
shape, n = sys.argv[1], int(sys.argv[2])
if shape == "coding":
    user = {"content": [{"text": "Please look at the build log and tell me why the linker fails.", "type": "text"}], "role": "user"}
    assistant = {"content": [{"text": "The linker cannot find libfoo: add it to target_link_libraries.\nThen rebuild.", "type": "text"},
                             {"id": "toolu_1", "input": {"command": "ninja -C build"}, "name": "bash", "type": "tool_use"}],
                 "role": "assistant", "stop_reason": "tool_use", "usage": {"input_tokens": 1200, "output_tokens": 80}}
    build_log = ("[1/2] Building CXX object src/CMakeFiles/app.dir/main.cc.o\n"
                 "FAILED: app \n"
                 ": && /usr/bin/c++ -O2 src/CMakeFiles/app.dir/main.cc.o -o app && :\n"
                 "/usr/bin/ld: main.cc:(.text+0x1f): undefined reference to `foo_init()'\n"
                 "ninja: build stopped: subcommand failed.\n")
    result = {"content": [{"content": build_log, "is_error": True, "tool_use_id": "toolu_1", "type": "tool_result"}],
              "role": "user"}
    answer = {"content": [{"text": "The link step fails because `foo_init()` is declared in \"foo.h\" but libfoo is not linked.\n\n"
                                   "```cmake\ntarget_link_libraries(app PRIVATE foo)\n```\n\nRebuild with `ninja -C build` \u2014 it links now.",
                           "type": "text"}],
              "role": "assistant", "stop_reason": "end_turn", "usage": {"input_tokens": 1650, "output_tokens": 64}}
    turn = [user, assistant, result, answer]
    message = lambda i: turn[i % 4]
else:
    rng = random.Random(7)
    words = ("the a build test file function value error memory server request answer reason change "
             "line code module config session time model user data result because which should would "
             "could please explain why how what when where does this that with from into about "
             "caf\u00e9 na\u00efve Gr\u00f6\u00dfe fa\u00e7ade d\u00e9j\u00e0 se\u00f1or \u65e5\u672c\u8a9e "
             "\u0434\u0430\u043d\u043d\u044b\u0435 \u03ba\u03cc\u03c3\u03bc\u03bf\u03c2 \u2014 \u201cquoted\u201d \u00fc").split()
    sentence = lambda lo, hi: " ".join(rng.choice(words) for _ in range(rng.randint(lo, hi)))
    def message(i):
        if shape == "chat-run":
            if i % 2 == 0:
                return {"content": sentence(18, 45) + "?", "role": "user"}
            tokens_in, tokens_out = rng.randint(200, 40000), rng.randint(20, 120)
            return {"content": [{"text": sentence(18, 45) + ".", "type": "text"}], "role": "assistant",
                    "stop_reason": "end_turn",
                    "usage": {"usage_schema_version": "orvy.usage/v1", "input_tokens": tokens_in,
                              "output_tokens": tokens_out, "total_tokens": tokens_in + tokens_out,
                              "cache_creation_input_tokens": 0, "cache_read_input_tokens": rng.randint(0, tokens_in)}}
        if i % 2 == 0 and shape == "chat-string":
            return {"content": sentence(14, 22) + "?", "role": "user"}
        if i % 2 == 0:
            return {"content": [{"text": sentence(14, 22) + "?", "type": "text"}], "role": "user"}
        return {"content": [{"text": sentence(35, 55) + ".", "type": "text"}], "role": "assistant",
                "stop_reason": "end_turn",
                "usage": {"input_tokens": rng.randint(200, 4000), "output_tokens": rng.randint(20, 120)}}
for b in range(0, n, 1000):
    msgs = [message(i) for i in range(b, min(n, b + 1000))]
    print(json.dumps({"id": f"a{b}", "method": "session.append-all", "params": {"session_id": "big", "messages": msgs}},
                     ensure_ascii=False))
PY
}

# Both run pinned to the same CPUs, so that the other work of a shared machine moves them
# alike; wall times are taken to the millisecond.
last_cpu=$(($(nproc) - 1))
load_cpus=${LOAD_CPUS:-$((last_cpu > 0 ? last_cpu - 1 : 0))-$last_cpu}
now_ms() { echo $(($(date +%s%N) / 1000000)); }
seconds_since() { awk -v a="$1" -v b="$(now_ms)" 'BEGIN { printf "%.3f", (b - a) / 1000 }'; }
mb_per_s() { awk -v b="$log_bytes" -v t="$1" 'BEGIN { printf "%.0f", b / t / 1e6 }'; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Python reading the file and decoding each line, the whole process, as the baseline; neither
# side writes to a pipe that could set its pace (molvek's reply goes to a file). Sets the wall
# and CPU seconds.
py_time() {
  local t0
  t0=$(now_ms)
  /usr/bin/time -f "%U %S" -o "$work/time" taskset -c "$load_cpus" python3 -c 'import json, sys
with open(sys.argv[1], "rb") as f:
    for line in f:
        if line.strip():
            json.loads(line)' "$log"
  py_s=$(seconds_since "$t0")
  read -r py_user py_sys <"$work/time"
  py_cpu=$(awk -v u="$py_user" -v s="$py_sys" 'BEGIN { printf "%.3f", u + s }')
}
# One session.load by program $1; sets load_s, load_cpu, rss_kb and line_bytes.
load_time() {
  local t0
  t0=$(now_ms)
  MOLVEK_LOG_FILE=off /usr/bin/time -f "%U %S %M" -o "$work/time" taskset -c "$load_cpus" "$1" --data-dir "$data" \
    stdio <"$work/load.req" >"$work/load.out" 2>/dev/null
  load_s=$(seconds_since "$t0")
  read -r user_s sys_s rss_kb <"$work/time"
  load_cpu=$(awk -v u="$user_s" -v s="$sys_s" 'BEGIN { printf "%.3f", u + s }')
  line_bytes=$(stat -c %s "$work/load.out")
  head -c 20 "$work/load.out" | grep -q '^{"id":"l","result"' || { echo "session.load failed" >&2; exit 1; }
}
echo '{"id":"l","method":"session.load","params":{"session_id":"big"}}' >"$work/load.req"

for shape in $shapes; do
  data="$work/$shape"
  mkdir -p "$data"
  append_requests "$shape" "$records" >"$work/append.jsonl"
  errors=$(MOLVEK_LOG_FILE=off "$bin" --data-dir "$data" stdio <"$work/append.jsonl" 2>/dev/null | grep -c '"error"' || true)
  [ "$errors" = 0 ] || { echo "session.append-all failed" >&2; exit 1; }
  log=$(find "$data" -name big.jsonl | head -1)
  log_bytes=$(stat -c %s "$log")
  echo "session.load, $shape log: $records records, $(mib $((log_bytes / 1024))) MiB, $runs runs on CPUs $load_cpus"
  ratios=() base_ratios=() vs_base=()
  best_py="" best_load=""
  for i in $(seq "$runs"); do
    py_time
    load_time "$bin"
    ratio=$(awk -v p="$py_s" -v m="$load_s" 'BEGIN { printf "%.2f", p / m }')
    ratios+=("$ratio")
    if [ -z "$best_py" ] || awk -v a="$py_s" -v b="$best_py" 'BEGIN { exit !(a < b) }'; then best_py=$py_s; fi
    if [ -z "$best_load" ] || awk -v a="$load_s" -v b="$best_load" 'BEGIN { exit !(a < b) }'; then best_load=$load_s; fi
    echo "  run $i: molvek stdio ${load_s} s whole process ($(mb_per_s "$load_s") MB/s, CPU ${load_cpu} s)," \
      "Python json.loads per line ${py_s} s ($(mb_per_s "$py_s") MB/s, CPU ${py_cpu} s): ${ratio} x Python" \
      "($(awk -v p="$py_cpu" -v m="$load_cpu" 'BEGIN { printf "%.2f", p / m }') x by CPU; goal at least 3);" \
      "reply line $(mib $((line_bytes / 1024))) MiB, peak RSS $(mib "$rss_kb") MiB:" \
      "$(awk -v r="$rss_kb" -v l="$log_bytes" 'BEGIN { printf "%.2f", r * 1024 / l }') x the file (goal at most 1.2)"
    if [ -n "$baseline" ]; then
      this_s=$load_s
      load_time "$baseline"
      base_ratios+=("$(awk -v p="$py_s" -v m="$load_s" 'BEGIN { printf "%.2f", p / m }')")
      vs_base+=("$(awk -v a="$this_s" -v b="$load_s" 'BEGIN { printf "%.2f", b / a }')")
      echo "  run $i, baseline: ${load_s} s (CPU ${load_cpu} s), peak RSS $(mib "$rss_kb") MiB:" \
        "${base_ratios[-1]} x Python; this version ${vs_base[-1]} x as fast"
    fi
  done
  echo "  median of $runs: $(median "${ratios[@]}") x Python;" \
    "best of each: molvek ${best_load} s ($(mb_per_s "$best_load") MB/s), Python ${best_py} s ($(mb_per_s "$best_py") MB/s):" \
    "$(awk -v p="$best_py" -v m="$best_load" 'BEGIN { printf "%.2f", p / m }') x Python"
  if [ -n "$baseline" ]; then
    echo "  baseline's median: $(median "${base_ratios[@]}") x Python; this version $(median "${vs_base[@]}") x as fast"
  fi
  rm -rf "$data"
done
