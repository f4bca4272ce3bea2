#!/usr/bin/env bash
# Dorvexer side by side with its peers on generated files; see bench/README.md.
#
#   bench/run.sh [--rounds N] [--sizes "10 100"] [--gb] [--rules FILE] [--generator FILE] [--work DIR]
#                [--no-peers] [--peer-limit SECONDS] [PROGRAM...]
#
# PROGRAM defaults to build/dorvexer; several programs are timed in the same turns (the first is "ours",
# the others are compared with it). The generator defaults to generate_orders.py with rules.xml; the
# second workload is --generator bench/generate_catalog.py --rules bench/rules_catalog.xml. Nothing is built here.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
rounds=3
sizes="10 100"
rules="$here/rules.xml"
generator="$here/generate_orders.py"
work="${TMPDIR:-/tmp}/dorvexer-bench"
peers=1
peer_limit=0  # seconds a peer may take before it is stopped; 0: no limit
programs=()
while (($#)); do
    case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --gb) sizes="$sizes 1024"; shift ;;
    --rules) rules=$(realpath "$2"); shift 2 ;;
    --generator) generator=$(realpath "$2"); shift 2 ;;
    --work) work=$2; shift 2 ;;
    --no-peers) peers=0; shift ;;
    --peer-limit) peer_limit=$2; shift 2 ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) programs+=("$(realpath "$1")"); shift ;;
    esac
done
((${#programs[@]})) || programs=("$root/build/dorvexer")
for program in "${programs[@]}"; do
    [[ -x $program ]] || { echo "no program at $program (build it first)" >&2; exit 2; }
done
# The generated files are named after their generator: generate_orders.py writes orders-SIZE.xml.
kind=$(basename "$generator" .py)
kind=${kind#generate_}

# ---- Peers from Debian's packages ----
python=/usr/bin/python3
missing=()
command -v xmlstarlet >/dev/null || missing+=(xmlstarlet)
command -v xmllint >/dev/null || missing+=(libxml2-utils)
"$python" -c 'import lxml.etree' 2>/dev/null || missing+=(python3-lxml)
[[ -x /usr/bin/time ]] || missing+=(time)
if ((${#missing[@]})); then
    echo "installing ${missing[*]}" >&2
    if ((EUID == 0)); then
        apt-get install -y "${missing[@]}" >/dev/null || { apt-get update >/dev/null && apt-get install -y "${missing[@]}" >/dev/null; }
    else
        sudo apt-get install -y "${missing[@]}" >/dev/null
    fi
fi

mkdir -p "$work"
work=$(realpath "$work")
data="$work/data"
mkdir -p "$data"

# ---- Helpers written into the work folder ----

# The rule file read in document order, as the program reads it: Remove, Insert, Replace, then Count.
cat >"$work/plan.py" <<'EOF'
import sys, xml.etree.ElementTree as ET

def rules(path):
    root = ET.parse(path).getroot()
    found = {kind: [] for kind in ("Remove", "Insert", "Replace", "Count")}
    for element in root.iter():
        if element.tag in found and element.get("xpath") is not None:
            found[element.tag].append(element.attrib)
    found["Replace"] = [r for r in found["Replace"] if r.get("value") is not None]  # skipped by the program
    return found

def number(text):
    try:
        return int(text.strip(), 0)
    except (ValueError, AttributeError):
        return 0

def xmlstarlet_edit(found):
    args = []
    for r in found["Remove"]:
        args += ["-d", r["xpath"]]
    for r in found["Insert"]:
        if r.get("attribute") is not None:   # an existing attribute keeps its value
            args += ["-s", f"({r['xpath']})[not(@{r['attribute']})]", "-t", "attr", "-n", r["attribute"], "-v", r.get("value", "")]
        elif r.get("node") is not None:
            args += ["-s", r["xpath"], "-t", "elem", "-n", r["node"], "-v", r.get("value", "")]
    for r in found["Replace"]:
        args += ["-u", r["xpath"], "-v", r["value"]]
    return args

def xmlstarlet_count(found):
    args = ["-T", "-t"]
    for r in found["Count"]:
        args += ["-v", f"count({r['xpath']})", "-n"]
    return args

def report(found, numbers):
    for r, n in zip(found["Count"], numbers):
        if n != number(r.get("default")):
            print(f"{r.get('description')}: {n}")

if __name__ == "__main__":
    what, path = sys.argv[1], sys.argv[2]
    found = rules(path)
    if what == "edit":
        sys.stdout.write("\0".join(xmlstarlet_edit(found)) + "\0")
    elif what == "count":
        sys.stdout.write("\0".join(xmlstarlet_count(found)) + "\0")
    elif what == "report":  # numbers on stdin, one a line
        report(found, [int(float(line)) for line in sys.stdin if line.strip()])
EOF

# The same work in python3-lxml: load without blank text, rules, indented save, line pass, counts.
cat >"$work/peer_lxml.py" <<'EOF'
import os, sys
from lxml import etree
sys.path.insert(0, os.path.dirname(__file__))
import plan

BLANKS = bytes(range(33))

def detach(node):
    # lxml's remove() would take the node's tail text with it; the tail stays.
    parent = node.getparent()
    if node.tail:
        previous = node.getprevious()
        if previous is not None:
            previous.tail = (previous.tail or "") + node.tail
        else:
            parent.text = (parent.text or "") + node.tail
    parent.remove(node)

def set_value(result, value):
    if isinstance(result, etree._ElementUnicodeResult):
        parent = result.getparent()
        if result.is_attribute:
            parent.set(result.attrname, value)
        elif result.is_text:
            parent.text = value
        else:
            parent.tail = value
    elif isinstance(result, (etree._Comment, etree._ProcessingInstruction)):
        result.text = value
    else:
        raise ValueError("Knoten hat keinen Wert, der gesetzt werden kann")

def main(rules_path, target, output):
    found = plan.rules(rules_path)
    parser = etree.XMLParser(remove_blank_text=True, resolve_entities=False, no_network=True, strip_cdata=False)
    doc = etree.parse(target, parser)
    for r in found["Remove"]:
        for node in reversed(doc.xpath(r["xpath"])):
            detach(node)
    for r in found["Insert"]:
        for node in reversed(doc.xpath(r["xpath"])):
            if r.get("attribute") is not None:
                if node.get(r["attribute"]) is None:
                    node.set(r["attribute"], r.get("value", ""))
            elif r.get("node") is not None:
                etree.SubElement(node, r["node"]).text = r.get("value", "")
    for r in found["Replace"]:
        for result in reversed(doc.xpath(r["xpath"])):
            set_value(result, r["value"])
    numbers = [int(doc.xpath(f"count({r['xpath']})")) for r in found["Count"]]
    temporary = output + "_temp.xml"
    doc.write(temporary, encoding="UTF-8", xml_declaration=True, pretty_print=True)
    del doc
    with open(temporary, "rb") as source, open(output, "wb") as sink:
        for line in source:
            sink.write(line.rstrip(b"\n").replace(b'" />', b'"/>').strip(BLANKS) + b"\r\n")
        sink.flush()
        os.fsync(sink.fileno())
    os.unlink(temporary)
    plan.report(found, numbers)

main(*sys.argv[1:4])
EOF

# The xmlstarlet pipeline: edit, count on the edited text, awk line pass, fsync like the program.
cat >"$work/peer_xmlstarlet.sh" <<'EOF'
#!/usr/bin/env bash
set -euo pipefail
rules=$1 target=$2 output=$3 numbers=$4 work=$(dirname "$0")
mapfile -d '' edit < <(/usr/bin/python3 "$work/plan.py" edit "$rules")
mapfile -d '' count < <(/usr/bin/python3 "$work/plan.py" count "$rules")
xmlstarlet ed "${edit[@]}" "$target" >"$output"_temp.xml
xmlstarlet sel "${count[@]}" "$output"_temp.xml >"$numbers"
LC_ALL=C awk '{ gsub(/" \/>/, "\"/>"); sub(/^[\001-\040]+/, ""); sub(/[\001-\040]+$/, ""); printf "%s\r\n", $0 }' \
    "$output"_temp.xml >"$output"
sync "$output"
rm -f "$output"_temp.xml
EOF
chmod +x "$work/peer_xmlstarlet.sh"

# ---- Contenders: each in a folder of its own, with the target linked in ----
names=() kinds=()
setup() {  # name kind [program rules]
    mkdir -p "$work/$1"
    names+=("$1") kinds+=("$2")
    if [[ $2 == program ]]; then
        cp -f "$3" "$work/$1/dorvexer"   # a copy: the program reads the control file beside its real path
        cp -f "$4" "$work/$1/dorvexer.xml"
    fi
}
# Each program twice: with the rules (oursN) and with an empty rule file (floorN: load, save, line pass).
printf '<?xml version="1.0" encoding="UTF-8"?>\n<Dorvexer/>\n' >"$work/empty-rules.xml"
for i in "${!programs[@]}"; do
    suffix=; ((i == 0)) || suffix=$((i + 1))
    setup "ours$suffix" program "${programs[$i]}" "$rules"
    setup "floor$suffix" program "${programs[$i]}" "$work/empty-rules.xml"
    echo "ours$suffix: ${programs[$i]}" >&2
done
if ((peers)); then
    setup xmlstarlet xmlstarlet
    setup lxml lxml
    # The floor libxml2 sets: parse without blank text and an indented save, no rules and no line pass.
    setup xmllint xmllint
fi

for size in $sizes; do
    file="$data/$kind-$size.xml"
    if [[ ! -s $file || $(stat -c %Y "$file") -lt $(stat -c %Y "$generator") ]]; then
        echo "generating $size MiB" >&2
        "$python" "$generator" "$size" "$file"
    fi
    for name in "${names[@]}"; do ln -f "$file" "$work/$name/$kind-$size.xml" 2>/dev/null || cp -f "$file" "$work/$name/$kind-$size.xml"; done
done

# One run: elapsed seconds and peak memory (KiB) go to the results file; the counts it reports to $dir/counts-$size.
run_one() {  # round name kind size
    local dir="$work/$2" target="$work/$2/$kind-$4.xml" output="$work/$2/$kind-$4.xml_dorvexed.xml" status=0
    local timing="$dir/time" log="$dir/stderr-$4"
    case "$3" in
    program)
        env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen \
            /usr/bin/time -f "%e %M" -o "$timing" "$dir/dorvexer" "$target" /q 2>"$log" || status=$?
        # The counts the run reported, as "description: number" lines.
        tr -d '\r' <"$log" | grep -E '^.+: -?[0-9]+$' | grep -vE '^(Gelöschte XML-Knoten|Durchgeführte (Einfügungen|Ersetzungen)):' >"$dir/counts-$4" || true
        ;;
    xmlstarlet)
        /usr/bin/time -f "%e %M" -o "$timing" timeout "$peer_limit" "$work/peer_xmlstarlet.sh" "$rules" "$target" "$output" "$dir/numbers" 2>"$log" || status=$?
        /usr/bin/python3 "$work/plan.py" report "$rules" <"$dir/numbers" >"$dir/counts-$4" || true
        ;;
    xmllint)
        /usr/bin/time -f "%e %M" -o "$timing" xmllint --noblanks --format --output "$output" "$target" 2>"$log" || status=$?
        ;;
    lxml)
        /usr/bin/time -f "%e %M" -o "$timing" timeout "$peer_limit" "$python" "$work/peer_lxml.py" "$rules" "$target" "$output" \
            >"$dir/counts-$4" 2>"$log" || status=$?
        ;;
    esac
    if ((status == 124 && peer_limit > 0)) && [[ $3 != program ]]; then
        echo "$2 stopped on $4 MiB after $peer_limit s" >&2
        echo "$4 $2 $1 stopped" >>"$work/failures"
        return
    fi
    if ((status != 0)); then  # noted, and left out of the medians and the comparison
        echo "$2 failed on $4 MiB (status $status): $(tail -n 1 "$log" | tr -d '\r')" >&2
        echo "$4 $2 $1 failed" >>"$work/failures"
        return
    fi
    echo "$4 $2 $1 $(tail -n 1 "$timing")" >>"$work/results"
}

machine="$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(nproc) cores, $(free -g | awk '/Mem:/ {print $2}') GiB"
echo "$(date -u '+%Y-%m-%d %H:%M UTC'); $machine; load before: $(cut -d' ' -f1-3 /proc/loadavg)" | tee "$work/results.head"
: >"$work/results"
: >"$work/failures"
count=${#names[@]}
for ((round = 1; round <= rounds; round++)); do
    for size in $sizes; do
        # In turns: each round starts with another contender, so none always runs on a warm or a cold machine.
        for ((k = 0; k < count; k++)); do
            n=$(((k + round - 1) % count))
            # The large file: the programs in every round, the peers in the first only.
            if [[ $size == 1024 && $round -gt 1 && ${kinds[$n]} != program ]]; then continue; fi
            run_one "$round" "${names[$n]}" "${kinds[$n]}" "$size"
            echo "round $round, $size MiB, ${names[$n]}: $(tail -q -n 1 "$work/results" "$work/failures" |
                grep "^$size ${names[$n]} $round " | cut -d' ' -f4-)" >&2
        done
    done
done

# ---- The outputs agree ----
# The line pass leaves no indentation, so the peers' output compares byte for byte; the one thing to
# normalise is the XML declaration, which lxml writes with single quotes.
normalise() { sed "1s/^<?xml version='1.0' encoding='UTF-8'?>/<?xml version=\"1.0\" encoding=\"UTF-8\"?>/" "$1"; }
agree=1
compared=()
for size in $sizes; do
    reference="$work/ours/$kind-$size.xml_dorvexed.xml"
    if grep -q "^$size ours " "$work/failures"; then
        echo "ours failed on $size MiB: no comparison" >&2
        agree=0
        continue
    fi
    for name in "${names[@]}"; do
        [[ $name == ours || $name == floor* || $name == xmllint ]] && continue
        grep -q "^$size $name " "$work/failures" && continue
        [[ " ${compared[*]} " == *" $name "* ]] || compared+=("$name")
        if ! cmp -s <(normalise "$work/$name/$kind-$size.xml_dorvexed.xml") "$reference"; then
            echo "DIFFERENT: $name output on $size MiB" >&2
            diff <(normalise "$work/$name/$kind-$size.xml_dorvexed.xml") "$reference" | head -n 6 >&2 || true
            agree=0
        fi
        if ! cmp -s "$work/$name/counts-$size" "$work/ours/counts-$size"; then
            echo "DIFFERENT: $name counts on $size MiB" >&2
            diff "$work/$name/counts-$size" "$work/ours/counts-$size" | head -n 6 >&2 || true
            agree=0
        fi
    done
    [[ -s $work/ours/counts-$size ]] || { echo "ours reported no counts on $size MiB" >&2; agree=0; }
done
if ((agree)); then
    note=; [[ " ${compared[*]} " == *" lxml "* ]] && note=" (lxml's declaration quotes normalised)"
    echo "outputs and counts agree: ours and ${compared[*]:-nothing else}$note"
fi

# ---- Table: medians, peak memory, ratios ----
"$python" - "$work/results" "$sizes" "${names[@]}" <<'EOF'
import statistics, sys
path, sizes, names = sys.argv[1], sys.argv[2].split(), sys.argv[3:]
runs = {}
for line in open(path):
    size, name, _round, seconds, kib = line.split()
    runs.setdefault((size, name), []).append((float(seconds), int(kib)))
failed = sorted({(line.split()[0], line.split()[1], line.split()[3]) for line in open(path[: -len("results")] + "failures")})
med = lambda size, name, i: statistics.median(r[i] for r in runs[(size, name)])
print()
print("size MiB  contender    median s  runs  peak MiB   vs ours")
for size in sizes:
    for name in names:
        if (size, name) not in runs:
            continue
        s, m = med(size, name, 0), med(size, name, 1) / 1024
        ratio = f"{s / med(size, 'ours', 0):7.2f}x" if (size, "ours") in runs else ""
        print(f"{size:>8}  {name:<11} {s:9.2f}  {len(runs[(size, name)]):4}  {m:8.0f}  {ratio}")
for size, name, how in failed:
    print(f"{size:>8}  {name:<11}    {how}")
print()
for size in sizes:
    for name in names:
        if not name.startswith("ours") or (size, name) not in runs or (size, "floor" + name[4:]) not in runs:
            continue
        floor = "floor" + name[4:]
        ours = med(size, name, 0)
        parts = [f"{size} MiB: {name}/{floor} {ours / med(size, floor, 0):.2f}",
                 f"peak {name}/{floor} {med(size, name, 1) / med(size, floor, 1):.2f}"]
        for peer in ("xmlstarlet", "lxml"):
            if (size, peer) in runs:
                parts.append(f"{name}/{peer} {ours / med(size, peer, 0):.2f}")
        if (size, "xmllint") in runs:
            parts.append(f"{floor}/xmllint {med(size, floor, 0) / med(size, 'xmllint', 0):.2f}")
        print(", ".join(parts))
numeric = sorted(sizes, key=float)
for small, large in zip(numeric, numeric[1:]):
    for name in names:
        if (small, name) in runs and (large, name) in runs:
            print(f"growth {name} {large}/{small} MiB: {med(large, name, 0) / med(small, name, 0):.2f}x")
EOF
((agree)) || exit 1
