# Shared by the benchmarks that measure Corvane beside a peer program (sourced, not run).
#
#   peer_setup "$@"           reads "--build-dir DIR" (else $CORVANE_BUILD_DIR, else build): an
#                             existing, configured build folder; "--no-build" to take its programs
#                             as they are; "--runs N" (else $RUNS, else 3; at least 3). Sets dir,
#                             runs, and peer_args to the other arguments. "--help" (or "-h")
#                             prints the script's heading and ends it with status 0.
#   peer_build TARGET...      builds the targets in that folder (not with --no-build).
#   peer_install_notmuch      with INSTALL_NOTMUCH=1, installs the Debian package when missing.
#   peer_time VAR CMD...      runs CMD $runs times (output discarded), sets VAR_min and VAR_median
#                             to the wall times in milliseconds.
#   peer_gbench VAR JSON NAME sets VAR_min and VAR_median (ms) from the repetitions of the Google
#                             Benchmark NAME (a prefix of the name) in JSON.
#   peer_load                 prints the load average (1, 5, 15 minutes), marked when the last
#                             minute's is above 4 (the machine was busy: the figures are unsure).
#   peer_line LABEL VAR [TEXT] prints "LABEL  min X ms, median Y ms  TEXT".
#   peer_ratio A B            prints A / B with two decimals.
#
# Interleaved sides with processor time (call the sample helpers in turn for each side, A B A B, so
# that a drift of the machine's load falls on both alike):
#   peer_sample VAR CMD...    runs CMD once (output discarded) and adds its wall time and its
#                             processor time (user + system, its children's included) in ms to
#                             VAR's samples.
#   peer_gbench_sample VAR JSON NAME [COUNTER]
#                             adds the Google Benchmark NAME's runs in JSON to VAR's samples: wall
#                             time, and processor time from its counter COUNTER (default "cpu_ms")
#                             where it reports one (a figure of the whole process), else its cpu_time.
#   peer_sample_with VAR PID CMD...
#                             as peer_sample, adding to the processor time what the running process
#                             PID (a server CMD asks, as the host is mailctl's) spent meanwhile.
#   peer_add_sample VAR WALL CPU adds one sample (ms; CPU may be "-").
#   peer_summarize VAR        sets VAR_min and VAR_median (wall) and VAR_cpu_min and VAR_cpu_median
#                             (processor) from VAR's samples.
#   peer_line_cpu LABEL VAR [TEXT]
#                             prints "LABEL  wall min X ms, median Y ms; CPU min X ms, median Y ms  TEXT".

# Prints the calling script's own heading (its comment lines after the first line) as its usage.
# The script may have changed folder before sourcing this: its path is then under $OLDPWD.
peer_usage() {
  local script="$0"
  [ -f "$script" ] || script="$OLDPWD/$0"
  sed -n '2,/^[^#]/{/^#/!q;s/^# \{0,1\}//;p}' "$script"
}

peer_setup() {
  dir="${CORVANE_BUILD_DIR:-build}"
  runs="${RUNS:-3}"
  peer_no_build=0
  peer_args=()
  while [ "$#" -gt 0 ]; do
    case "$1" in
      -h | --help) peer_usage; exit 0 ;;
      --build-dir) dir="${2:?--build-dir needs a folder}"; shift 2 ;;
      --build-dir=*) dir="${1#--build-dir=}"; shift ;;
      --no-build) peer_no_build=1; shift ;;
      --runs) runs="${2:?--runs needs a number}"; shift 2 ;;
      --runs=*) runs="${1#--runs=}"; shift ;;
      *) peer_args+=("$1"); shift ;;
    esac
  done
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    echo "not a configured build folder: $dir (configure one with scripts/build, or name one with --build-dir)" >&2
    exit 2
  fi
  dir="$(cd "$dir" && pwd)"
  [[ "$runs" =~ ^[0-9]+$ ]] || { echo "not a number of runs: $runs" >&2; exit 2; }
  [ "$runs" -lt 3 ] && runs=3
  return 0
}

peer_build() {
  [ "$peer_no_build" = 1 ] && return 0
  local targets=()
  for target in "$@"; do targets+=(--target "$target"); done
  cmake --build "$dir" "${targets[@]}" >/dev/null
}

peer_install_notmuch() {
  if [ "${INSTALL_NOTMUCH:-0}" = 1 ] && ! command -v notmuch >/dev/null; then
    local sudo_cmd=()
    [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get install -y --no-install-recommends notmuch >/dev/null
  fi
}

# The minimum and median of the numbers on standard input, one a line.
peer_min_median() {
  sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "- -"; exit }
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.3f %.3f\n", v[1], m }'
}

peer_time() {
  local var="$1"
  shift
  local times=() start end
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e6 }')")
  done
  local min median
  read -r min median < <(printf '%s\n' "${times[@]}" | peer_min_median)
  printf -v "${var}_min" '%s' "$min"
  printf -v "${var}_median" '%s' "$median"
}

peer_gbench() {
  local var="$1" json="$2" name="$3" min median
  read -r min median < <(python3 -c '
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") == "aggregate" or not b["name"].startswith(sys.argv[2]):
        continue
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    print(b["real_time"] * scale)
' "$json" "$name" | peer_min_median)
  printf -v "${var}_min" '%s' "$min"
  printf -v "${var}_median" '%s' "$median"
}

peer_load() {
  local one five fifteen rest
  read -r one five fifteen rest < /proc/loadavg
  printf '%s %s %s' "$one" "$five" "$fifteen"
  awk -v l="$one" 'BEGIN { exit !(l > 4) }' && printf '  [taken above a load of 4: figures unsure]'
  printf '\n'
}

# The processor time (user + system, all its threads) of the running process PID so far, in ms:
# after the command's name in /proc/PID/stat, the 12th and 13th fields.
peer_pid_cpu() {
  local stat
  stat="$(cat "/proc/$1/stat")"
  awk -v t="$(getconf CLK_TCK)" '{ printf "%.3f\n", ($12 + $13) * 1000 / t }' <<<"${stat##*) }"
}

peer_line() {
  local label="$1" var="$2" text="${3:-}"
  local min_name="${var}_min" median_name="${var}_median"
  printf '%-34s min %10s ms, median %10s ms  %s\n' "$label" "${!min_name}" "${!median_name}" "$text"
}

peer_ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "-"; else printf "%.2f\n", a / b }'
}

peer_add_sample() {
  declare -ga "${1}_walls" "${1}_cpus"
  eval "${1}_walls+=(\"\$2\") ${1}_cpus+=(\"\$3\")"
}

peer_sample() {
  local var="$1" report wall user system
  shift
  report="$(mktemp)"
  # The shell's own timer: wall, and user and system time of the command and every child it waited for.
  local TIMEFORMAT='%3R %3U %3S'
  { time "$@" >/dev/null 2>&1; } 2>"$report"
  read -r wall user system < "$report"
  rm -f "$report"
  peer_add_sample "$var" "$(awk -v w="$wall" 'BEGIN { printf "%.3f", w * 1000 }')" \
    "$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.3f", (u + s) * 1000 }')"
}

peer_sample_with() {
  local var="$1" pid="$2" before after own
  shift 2
  before="$(peer_pid_cpu "$pid")"
  peer_sample "$var" "$@"
  after="$(peer_pid_cpu "$pid")"
  local -n cpus="${var}_cpus"
  own="${cpus[-1]}"
  cpus[-1]="$(awk -v c="$own" -v a="$before" -v b="$after" 'BEGIN { printf "%.3f", c + b - a }')"
}

peer_gbench_sample() {
  local var="$1" json="$2" name="$3" counter="${4:-cpu_ms}" wall cpu
  while read -r wall cpu; do
    peer_add_sample "$var" "$wall" "$cpu"
  done < <(python3 -c '
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") == "aggregate" or not b["name"].startswith(sys.argv[2]):
        continue
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    cpu = b[sys.argv[3]] if sys.argv[3] in b else b["cpu_time"] * scale
    print(b["real_time"] * scale, cpu)
' "$json" "$name" "$counter")
}

peer_summarize() {
  local var="$1" min median walls cpus
  walls="${var}_walls[@]" cpus="${var}_cpus[@]"
  read -r min median < <(printf '%s\n' ${!walls+"${!walls}"} | grep -v '^-$' | peer_min_median)
  printf -v "${var}_min" '%s' "$min"
  printf -v "${var}_median" '%s' "$median"
  read -r min median < <(printf '%s\n' ${!cpus+"${!cpus}"} | grep -v '^-$' | peer_min_median)
  printf -v "${var}_cpu_min" '%s' "$min"
  printf -v "${var}_cpu_median" '%s' "$median"
}

peer_line_cpu() {
  local label="$1" var="$2" text="${3:-}"
  local min_name="${var}_min" median_name="${var}_median" cmin_name="${var}_cpu_min" cmed_name="${var}_cpu_median"
  printf '%-34s wall min %9s ms, median %9s ms; CPU min %9s ms, median %9s ms  %s\n' "$label" "${!min_name}" \
    "${!median_name}" "${!cmin_name}" "${!cmed_name}" "$text"
}
