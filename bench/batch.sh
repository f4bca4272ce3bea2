#!/usr/bin/env bash
# Many small targets and a few medium ones: the program once over all of them, the program in a shell loop,
# xmlstarlet ed in a shell loop, and one small target alone; see bench/README.md.
#
#   bench/batch.sh [--rounds N] [--small N] [--alone N] [--work DIR] [PROGRAM...]
#
# PROGRAM defaults to build/dorvexer (with dorvexer-window.so beside it, which a run without a display never
# loads); several programs are timed in the same turns. The rules are examples/dorvexer.xml without its
# Schema element, the small targets copies of examples/kunden.xml, the medium ones generate_orders.py at 1, 3
# and 10 MiB. Every run is headless (no DISPLAY). Nothing is built here.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
rounds=3
small=1000
alone=100  # runs of one small target, timed as one loop
work="${TMPDIR:-/tmp}/dorvexer-batch"
programs=()
while (($#)); do
    case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --small) small=$2; shift 2 ;;
    --alone) alone=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) programs+=("$(realpath "$1")"); shift ;;
    esac
done
((${#programs[@]})) || programs=("$root/build/dorvexer")
for program in "${programs[@]}"; do
    [[ -x $program ]] || { echo "no program at $program (build it first)" >&2; exit 2; }
done
missing=()
command -v xmlstarlet >/dev/null || missing+=(xmlstarlet)
[[ -x /usr/bin/time ]] || missing+=(time)
if ((${#missing[@]})); then
    echo "installing ${missing[*]}" >&2
    apt-get install -y "${missing[@]}" >/dev/null || { apt-get update >/dev/null && apt-get install -y "${missing[@]}" >/dev/null; }
fi
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

# ---- data: made once, kept until --small changes ----
data=$work/data-$small
if [[ ! -f $data/done ]]; then
    rm -rf "$data"
    mkdir -p "$data"
    for ((i = 1; i <= small; ++i)); do
        cp "$root/examples/kunden.xml" "$(printf '%s/s%04d.xml' "$data" "$i")"
    done
    for mb in 1 3 10; do
        python3 "$here/generate_orders.py" "$mb" "$data/m$mb.xml"
    done
    touch "$data/done"
fi
targets=("$data"/s*.xml "$data"/m*.xml)
smallTarget=$data/s0001.xml

# Each contender works in a folder of its own with the targets hard-linked in, so that outputs never meet.
folder()
{
    local dir=$work/run-$1
    rm -rf "$dir"
    mkdir -p "$dir"
    ln "${targets[@]}" "$dir/"
    echo "$dir"
}
# A copy of a program with the example's control file beside it.
install_program()
{
    local dir=$work/program-$1
    rm -rf "$dir"
    mkdir -p "$dir"
    cp "$2" "$dir/dorvexer"
    [[ ! -e $(dirname "$2")/dorvexer-window.so ]] || cp "$(dirname "$2")/dorvexer-window.so" "$dir/"
    # The example's rules without its schema, which the medium targets (orders) do not follow.
    grep -v '<Schema ' "$root/examples/dorvexer.xml" >"$dir/dorvexer.xml"
    echo "$dir/dorvexer"
}
# What xmlstarlet gets for the example's rules: the edits in the program's order.
xmlstarlet_ed()
{
    xmlstarlet ed -d '//comment()' -d '//intern' \
        -i '/kunden/kunde[not(@status)]' -t attr -n status -v neu \
        -s /kunden/kunde -t elem -n 'geprüft' -v 'ja &amp; gut' \
        -u /kunden/@version -v 2 -u "//kunde[@id='1003']/ort/text()" -v 'Düsseldorf-Altstadt' "$1" >"$1_xmlstarlet.xml"
}

declare -A seconds memory
record()  # name, "elapsed peak-KB" from /usr/bin/time
{
    local elapsed peak
    read -r elapsed peak <<<"$(tail -n 1 "$2")"
    seconds[$1]+="$elapsed "
    memory[$1]+="$peak "
}
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

contenders=()
declare -A commands
for i in "${!programs[@]}"; do
    name=ours; ((i == 0)) || name=ours$((i + 1))
    program=$(install_program "$name" "${programs[$i]}")
    contenders+=("$name-batch" "$name-loop" "$name-alone")
    commands[$name-batch]="cd \$dir && $program \"\${names[@]}\" /q 2>/dev/null; true"
    commands[$name-loop]="cd \$dir && for f in \"\${names[@]}\"; do $program \"\$f\" /q 2>/dev/null; done; true"
    commands[$name-alone]="cd \$dir && for ((k = 0; k < $alone; ++k)); do $program \$dir/$(basename "$smallTarget") /q 2>/dev/null; done; true"
done
contenders+=(xmlstarlet-loop xmlstarlet-alone)
commands[xmlstarlet-loop]="cd \$dir && for f in \"\${names[@]}\"; do xmlstarlet_ed \"\$f\"; done"
commands[xmlstarlet-alone]="cd \$dir && for ((k = 0; k < $alone; ++k)); do xmlstarlet_ed $(basename "$smallTarget"); done"
export -f xmlstarlet_ed

echo "targets: $small small ($(stat -c %s "$smallTarget") bytes each) and 3 medium (1, 3, 10 MiB); $rounds rounds"
for ((round = 0; round < rounds; ++round)); do
    for ((k = 0; k < ${#contenders[@]}; ++k)); do
        contender=${contenders[$(((k + round) % ${#contenders[@]}))]}
        dir=$(folder "$contender")
        names=()
        for t in "${targets[@]}"; do names+=("$dir/$(basename "$t")"); done  # the program's folder is elsewhere
        /usr/bin/time -f "%e %M" -o "$work/time" bash -c "dir=$dir; names=(${names[*]}); ${commands[$contender]}"
        record "$contender" "$work/time"
        if [[ $contender == *-batch ]]; then  # every target has its output, or the figure means nothing
            written=$(find "$dir" -name '*_dorvexed.xml' | wc -l)
            ((written == ${#targets[@]})) || echo "$contender wrote $written of ${#targets[@]} outputs" >&2
        fi
    done
done

files=${#targets[@]}
printf '\n%-20s %10s %12s %12s\n' contender "median s" "ms per file" "peak MiB"
for contender in "${contenders[@]}"; do
    s=$(echo "${seconds[$contender]}" | median)
    m=$(echo "${memory[$contender]}" | median)
    per=$files
    [[ $contender != *-alone ]] || per=$alone
    printf '%-20s %10.2f %12.1f %12.1f\n' "$contender" "$s" "$(echo "$s * 1000 / $per" | bc -l)" "$(echo "$m / 1024" | bc -l)"
done
