#!/bin/bash
# The window on a real desktop: the built program under Xvfb with the openbox window manager, driven by
# xdotool and read back through the window manager's properties (xprop, xwininfo). Every step waits for what
# it expects to see, up to a time limit; nothing waits a fixed time.
#
#   WindowTest.sh PROGRAM
set -u

program=$1
limit=30  # seconds for each awaited state; generous for a busy machine

fail()
{
    echo "FAIL: $*" >&2
    if [ -s "${work:-}/program.log" ]; then
        echo "The program's output:" >&2
        tail -n 40 "$work/program.log" >&2
    fi
    exit 1
}

for tool in Xvfb openbox xdotool xprop xwininfo setxkbmap import xclip; do
    command -v "$tool" >/dev/null ||
        fail "$tool is missing: the README's test command installs xvfb openbox xdotool x11-utils x11-xkb-utils imagemagick xclip"
done
[ -x "$program" ] || fail "no program at $program"

work=$(mktemp -d)
pids=()
cleanup()
{
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null
    done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# Runs the command until it succeeds; fails the test with the description after the time limit.
wait_until()
{
    local what=$1
    shift
    local deadline=$((SECONDS + limit))
    until "$@"; do
        [ $SECONDS -lt $deadline ] || fail "waited ${limit}s for: $what"
        sleep 0.05
    done
}

# ---- the desktop ----

export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
# The program on the X server below, whatever platform the calling shell chose for Qt.
export QT_QPA_PLATFORM=xcb
mkdir -p "$XDG_CONFIG_HOME"
# Xvfb picks a free display and writes its number once it takes connections.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
display_ready() { grep -qs '^[0-9]' "$work/display"; }
wait_until "Xvfb to report its display" display_ready
export DISPLAY=:$(head -n 1 "$work/display")
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
wait_until "openbox to manage the screen" wm_ready
# A German keyboard, with a key of its own for Ö: xdotool would otherwise lend a spare key code to it for
# a moment, and a program that reads the keyboard map late would see nothing.
setxkbmap -layout de || fail "setxkbmap -layout de"

# ---- the program in a folder of its own ----

home=$work/dorvexer
mkdir -p "$home"
cp "$program" "$home/dorvexer"
cp "$(dirname "$program")/dorvexer-window.so" "$home/"  # the window, which the program loads beside it
printf '<kunden><kunde/><intern/></kunden>\n' >"$home/kunden.xml"
printf '<kunden><intern/><intern/></kunden>\n' >"$home/daten"  # a target without an extension

# The control file, with the given Window element (or none).
control()
{
    printf '<?xml version="1.0" encoding="UTF-8"?>\n<Dorvexer>\n  %s\n  <Remove xpath="//intern"/>\n</Dorvexer>\n' \
        "$1" >"$home/dorvexer.xml"
}

running=
main=
# Starts the program in its folder and waits until the window manager has framed its window.
start()
{
    (cd "$home" && exec ./dorvexer "$@") >>"$work/program.log" 2>&1 &
    running=$!
    pids+=($running)
    wait_until "the program's window to be framed" find_main
}
find_main()
{
    local id
    for id in $(xprop -root _NET_CLIENT_LIST | sed 's/.*#//; s/,//g'); do
        if xprop -id "$id" _NET_WM_PID 2>/dev/null | grep -q "= $running\$" &&
            xprop -id "$id" _NET_FRAME_EXTENTS 2>/dev/null | grep -q '=' &&
            xwininfo -id "$id" | grep -q 'IsViewable'; then
            main=$id
            return 0
        fi
    done
    return 1
}

# The outer frame of a window as the window manager draws it: "x y width height".
frame()
{
    local extents left right top bottom x y width height
    extents=$(xprop -id "$1" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g')
    read -r left right top bottom <<<"$extents"
    read -r x y width height <<<"$(xwininfo -id "$1" | awk '
        /Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 }
        /Width:/ { w = $2 } /Height:/ { h = $2 } END { print x, y, w, h }')"
    echo "$((x - left)) $((y - top)) $((width + left + right)) $((height + top + bottom))"
}
frame_is() { [ "$(frame "$main")" = "$1" ]; }
expect_frame()
{
    wait_until "the frame at \"$1\" (it is at \"$(frame "$main")\")" frame_is "$1"
}

# The Window element that the control file holds, as "x y width height transparent".
stored()
{
    sed -n 's/.*<Window x="\([-0-9]*\)" y="\([-0-9]*\)" width="\([0-9]*\)" height="\([0-9]*\)" transparent="\([-0-9]*\)".*/\1 \2 \3 \4 \5/p' \
        "$home/dorvexer.xml"
}
stored_is() { [ "$(stored)" = "$1" ]; }

# How the status area draws its text, as "line pitch, stem width" in pixels: from a screenshot of its text
# (inside the margins, left of the scroll bar), the distance at which the rows' ink repeats best, and the
# median length of the horizontal dark runs, which is a regular face's one pixel and a bold face's two.
status_text_look()
{
    local width height
    read -r width height <<<"$(xwininfo -id "$main" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w, h }')"
    import -window "$main" -crop "$((width - 8 - 7 - 24))x$((height - 8 - 44))+8+8" -colorspace gray \
        -compress none pgm:- 2>/dev/null | awk '
        { for (i = 1; i <= NF; ++i) v[n++] = $i }
        END {
            width = v[1]; height = v[2]; dark = v[3] / 2
            for (y = 0; y < height; ++y) {
                ink[y] = 0
                run = 0
                for (x = 0; x <= width; ++x) {
                    if (x < width && v[4 + y * width + x] < dark) { ++run; ++ink[y]; continue }
                    if (run) { ++runs[run]; ++count }
                    run = 0
                }
            }
            if (!count) { print "no text"; exit }
            best = 0
            for (lag = 8; lag <= 30 && lag < height; ++lag) {
                score = 0
                for (y = 0; y + lag < height; ++y) score += ink[y] * ink[y + lag]
                if (score > bestScore) { bestScore = score; best = lag }
            }
            for (len = 1; seen <= count / 2; ++len) seen += runs[len]
            print best, len - 1
        }'
}
status_text_look_is() { [ "$(status_text_look)" = "$1" ]; }

keys()
{
    xdotool key --clearmodifiers "$@"
}
# Ctrl+S, and the control file holding the frame afterwards. The Window element on disk is spoilt first, so
# the new content shows that the program has written it, and has handled everything before the key.
save()
{
    sed -i 's|<Window [^>]*>|<Window x="-1" y="-1" width="1" height="1" transparent="1"/>|' "$home/dorvexer.xml"
    xdotool windowactivate --sync "$main"
    keys ctrl+s
    wait_until "the control file to hold \"$1\" (it holds \"$(stored)\")" stored_is "$1"
}
# Ctrl+W, and the program gone.
finish()
{
    xdotool windowactivate --sync "$main"
    keys ctrl+w
    wait_until "the program to end" ended
    wait "$running"
    local status=$?
    [ $status -le 2 ] || fail "the program ended with status $status"
}
ended() { ! kill -0 "$running" 2>/dev/null; }

# The user drags the window by its title bar.
drag()
{
    local x y width height
    read -r x y width height <<<"$(frame "$main")"
    local fromX=$((x + width / 3)) fromY=$((y + 8))
    xdotool mousemove --sync $fromX $fromY mousedown 1
    for step in 1 2 3 4; do
        xdotool mousemove --sync $((fromX + $1 * step / 4)) $((fromY + $2 * step / 4))
    done
    xdotool mouseup 1
}

# ---- a plain start: the frame at 10,10 around the laid-out client area ----

control ''
start
read -r left right top bottom <<<"$(xprop -id "$main" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g')"
laidOut="10 10 $((264 + left + right)) $((165 + top + bottom))"
expect_frame "$laidOut"
save "$laidOut -1"
echo "plain start: frame $(frame "$main"), frame extents $left,$right,$top,$bottom (left, right, top, bottom)"
# The usage text as drawn: its lines 16 pixels apart, in bold strokes.
wait_until "the usage text 16 pixels apart in bold (it shows $(status_text_look))" status_text_look_is "16 2"
echo "usage text: line pitch and stem width $(status_text_look)"
finish

# ---- a width and height that are no numbers: the window as laid out ----

control '<Window width="abc" height="abc"/>'
start
expect_frame "$laidOut"
echo "width and height \"abc\": frame $(frame "$main")"
finish

# ---- y="0" keeps the title bar on the screen ----

control '<Window x="50" y="0" width="300" height="220" transparent="-1"/>'
start
expect_frame "50 0 300 220"
echo "y=0: frame $(frame "$main")"
finish

# ---- placement round trip: start, move, Ctrl+S, restart, three times ----

control '<Window x="100" y="200" width="300" height="220" transparent="-1"/>'
start
expect_frame "100 200 300 220"
save "100 200 300 220 -1"  # right after the start: the values that were read
echo "round trip: start   frame $(frame "$main")"
for move in "310 110" "-200 150" "500 -300"; do
    read -r dx dy <<<"$move"
    read -r x y width height <<<"$(frame "$main")"
    drag "$dx" "$dy"
    expect_frame "$((x + dx)) $((y + dy)) $width $height"
    if [ "$move" = "-200 150" ]; then  # resized as well, by a request to the window manager
        xdotool windowsize "$main" 320 180
        expect_frame "$((x + dx)) $((y + dy)) $((320 + left + right)) $((180 + top + bottom))"
    fi
    moved=$(frame "$main")
    save "$moved -1"
    finish
    start
    expect_frame "$moved"
    save "$moved -1"  # right after the start again, before the next move
    echo "round trip: moved to frame $moved, after Ctrl+S and a restart $(frame "$main")"
done
finish

# ---- the open dialog: the keys afterwards, German texts, all files ----

control ''
start
xdotool windowactivate --sync "$main"
dialog=
find_dialog()
{
    dialog=$(xdotool search --all --onlyvisible --pid "$running" --name '^XML-Datei ' 2>/dev/null | head -n 1)
    [ -n "$dialog" ] && xprop -root _NET_ACTIVE_WINDOW | grep -q "$(printf '0x%x' "$dialog")"
}
no_dialog() { ! xdotool search --all --onlyvisible --pid "$running" --name '^XML-Datei ' >/dev/null 2>&1; }
visible_windows() { xdotool search --onlyvisible --pid "$running" 2>/dev/null | wc -l; }
completion_shown() { [ "$(visible_windows)" -ge 3 ]; }  # the window, the dialog and the completion list
completion_gone() { [ "$(visible_windows)" -eq 2 ]; }
caption_is() { xprop -id "$main" WM_NAME | grep -q "= \"$1\"\$"; }
exists() { [ -e "$1" ]; }
opacity() { xprop -id "$main" _NET_WM_WINDOW_OPACITY | sed 's/.*= //'; }
opacity_is_not() { [ "$(opacity)" != "$1" ]; }

# A name typed with the completion list open, confirmed with Enter: the window takes keys at once.
keys ctrl+o
wait_until "the open dialog" find_dialog
xdotool type "kunden.xml"
wait_until "the completion list" completion_shown
keys Return
wait_until "the dialog to close" no_dialog
wait_until "the run on kunden.xml" caption_is "kunden.xml"
wait_until "the output of kunden.xml" exists "$home/kunden.xml_dorvexed.xml"
transparent=$(opacity)
keys ctrl+t
wait_until "Ctrl+T right after the dialog to make the window opaque" opacity_is_not "$transparent"
echo "after the dialog: Ctrl+T changed the opacity from $transparent to $(opacity)"

# The Open button answers to its German access key: Alt+Ö ("&Öffnen"; Qt's English "&Open" has Alt+O).
rm "$home/kunden.xml_dorvexed.xml"
xdotool windowactivate --sync "$main"
keys ctrl+o
wait_until "the open dialog" find_dialog
keys ctrl+a
xdotool type "kunden.xml"
wait_until "the completion list" completion_shown
keys Escape
wait_until "the completion list to close" completion_gone
keys alt+odiaeresis
wait_until "Alt+Ö to confirm the dialog" no_dialog
wait_until "the run started by \"Öffnen\"" exists "$home/kunden.xml_dorvexed.xml"
echo "German dialog: Alt+Ö pressed \"Öffnen\""

# "Alle Dateien (*.*)" lists a file without an extension, and the name stays as chosen.
xdotool windowactivate --sync "$main"
keys ctrl+o
wait_until "the open dialog" find_dialog
keys Tab Down shift+Tab ctrl+a  # the filter below the name: its second entry; back to the name
xdotool type "daten"
wait_until "the completion list to offer daten" completion_shown
keys Return
wait_until "the run on daten" caption_is "daten"
wait_until "the output of daten" exists "$home/daten_dorvexed.xml"
echo "all files: daten listed and run"
finish

# ---- a batch: the progress line, the end, "Neu starten", closing during the second target ----

control ''
for name in k1 k3; do printf '<kunden><kunde/><intern/></kunden>\n' >"$home/$name.xml"; done
# The second target large enough that its run lasts while the test looks at it and closes the window.
{
    echo '<kunden>'
    yes '<kunde><name>Müller</name><intern/></kunde>' | head -n 400000
    echo '</kunden>'
} >"$home/k2.xml"
outputs_written() { exists "$home/k1.xml_dorvexed.xml" && exists "$home/k2.xml_dorvexed.xml" && exists "$home/k3.xml_dorvexed.xml"; }
# The status text as Ctrl+C copies it.
status_text() { xclip -o -selection clipboard 2>/dev/null | tr -d '\r'; }
copy_status() { xdotool windowactivate --sync "$main" && keys ctrl+c; }
status_starts() { copy_status && status_text | head -n 1 | grep -qxF "$1"; }
status_ends() { copy_status && status_text | tail -n 1 | grep -qxF "$1"; }
log_entries() { grep -c '^k[123]\.xml' "$home/dorvexer.log" 2>/dev/null; }
log_entries_are() { [ "$(log_entries)" = "$1" ]; }
rm -f "$home/dorvexer.log"
start k1 k2 k3 /l
wait_until "the run on k2.xml" caption_is "k2.xml"
wait_until "the progress line of the second file" status_starts "Datei 2 von 3: k2.xml"
wait_until "the batch's end" status_ends "Fertig: 3 mit Bericht, 0 mit Fehler"
outputs_written || fail "the batch did not write every output"
[ "$(status_text | head -n 2 | tr '\n' '|')" = "k1.xml|Gelöschte XML-Knoten: 1|" ] ||
    fail "the end of the batch shows $(status_text | head -n 2 | tr '\n' '|')"
log_entries_are 3 || fail "the log holds $(log_entries) entries after the batch, not 3"
echo "batch: progress line and final status shown, three outputs, three log entries"

rm "$home"/k?.xml_dorvexed.xml
keys ctrl+n
wait_until "\"Neu starten\" to run the batch again" outputs_written
wait_until "the batch's end after \"Neu starten\"" status_ends "Fertig: 3 mit Bericht, 0 mit Fehler"
log_entries_are 6 || fail "the log holds $(log_entries) entries after \"Neu starten\", not 6"
echo "batch: \"Neu starten\" ran all three again"

# Two names in the open dialog's field, as the list writes several chosen with Ctrl: both run. The names
# match nothing as a whole, so no completion list stands between the keys and the dialog's button.
rm "$home"/k?.xml_dorvexed.xml
keys ctrl+o
wait_until "the open dialog" find_dialog
xdotool type '"k1.xml" "k3.xml"'
keys alt+odiaeresis
wait_until "the dialog to close" no_dialog
wait_until "the end of the batch of two" status_ends "Fertig: 2 mit Bericht, 0 mit Fehler"
exists "$home/k1.xml_dorvexed.xml" && exists "$home/k3.xml_dorvexed.xml" && ! exists "$home/k2.xml_dorvexed.xml" ||
    fail "two files chosen in the dialog did not run just those two"
echo "batch: two files chosen in the dialog ran"

# Closed through the title bar's close key while the second target runs: that run writes nothing, the
# third does not start, and the terminal is told which ran.
finish
rm "$home"/k?.xml_dorvexed.xml
start k1 k2 k3
wait_until "the second run of the batch" caption_is "k2.xml"
keys alt+F4
wait_until "the program to end after closing" ended
wait "$running"
status=$?
[ $status -eq 1 ] || fail "the program closed during a batch ended with status $status, not 1"
exists "$home/k1.xml_dorvexed.xml" || fail "the first target's output is missing"
! exists "$home/k2.xml_dorvexed.xml" || fail "the run stopped by closing wrote its output"
! exists "$home/k3.xml_dorvexed.xml" || fail "a target after the stop was run"
grep -qF "Abgebrochen: 1 mit Bericht, 0 mit Fehler, 1 abgebrochen, 1 nicht begonnen" "$work/program.log" ||
    fail "the terminal was not told which targets ran"
echo "batch: closing during the second target stopped it and started no third"

echo "PASS"
