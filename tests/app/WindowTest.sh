#!/bin/bash
# The window on a real desktop: the built program under Xvfb with the openbox window manager, driven by
# xdotool and read back through the window manager's properties (xprop, xwininfo) and screenshots; at the
# end, under a headless weston with XWayland, the platform it chooses in a Wayland session. Every step waits
# for what it expects to see, up to a time limit; nothing waits a fixed time.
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

for tool in Xvfb openbox xdotool xprop xwininfo setxkbmap import xclip weston Xwayland; do
    command -v "$tool" >/dev/null ||
        fail "$tool is missing: the README's test command installs xvfb openbox xdotool x11-utils x11-xkb-utils imagemagick xclip weston xwayland"
done
# Qt's Wayland platform, which a Wayland session offers the program (Debian's qt6-wayland).
compgen -G "/usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so" >/dev/null ||
    fail "Qt's Wayland platform is missing: the README's test command installs qt6-wayland"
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
# The program chooses its platform itself (X11, where a DISPLAY is there), at the scale given to each start.
unset QT_QPA_PLATFORM QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS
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

# How the status area draws its text, as "line pitch, stem width" in pixels, at the scale factor given (1 when
# none is): from a screenshot of its text (inside the margins, left of the scroll bar, each scaled), the distance
# at which the rows' ink repeats best, and the most frequent length of the horizontal dark runs, which is where
# a line crosses a stem: a regular face's one pixel and a bold face's two at 13 pixels to the em, three and four
# at 1.5 and 2 times that (where a regular face's are two).
status_text_look()
{
    local width height left right bottom
    read -r width height <<<"$(xwininfo -id "$main" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w, h }')"
    read -r left right bottom <<<"$(awk -v f="${1:-1}" 'BEGIN { printf "%d %d %d", 8 * f, (7 + 24) * f, 44 * f }')"
    import -window "$main" -crop "$((width - left - right))x$((height - left - bottom))+$left+$left" -colorspace gray \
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
            for (lag = 8; lag <= 48 && lag < height; ++lag) {
                score = 0
                for (y = 0; y + lag < height; ++y) score += ink[y] * ink[y + lag]
                if (score > bestScore) { bestScore = score; best = lag }
            }
            stem = 1
            for (len in runs) if (runs[len] > runs[stem] || (runs[len] == runs[stem] && len + 0 < stem)) stem = len + 0
            print best, stem
        }'
}
status_text_look_is() { [ "$(status_text_look "${2:-1}")" = "$1" ]; }

# The sizes of the icon images the window offers the window manager, as "16 32 48".
icon_sizes() { xprop -id "$main" _NET_WM_ICON | sed -n 's/.*Icon (\([0-9]*\) x [0-9]*).*/\1/p' | tr '\n' ' ' | sed 's/ $//'; }

# How much bluer than red the top edge of a button is (0 to 255): the accent of the default button, as the
# platform's style draws it. The argument is the button's left edge in the client area (the laid-out
# geometry: 91x25, 14 pixels above the bottom edge).
button_accent()
{
    local width height
    read -r width height <<<"$(xwininfo -id "$main" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w, h }')"
    import -window "$main" png:- 2>/dev/null | convert - -crop "83x1+$(($1 + 4))+$((height - 14 - 25))" -scale '1x1!' \
        -format '%[fx:int(255 * (b - r))]' info:
}
client_width() { xwininfo -id "$main" | awk '/Width:/ { print $2 }'; }
close_accent() { button_accent $(($(client_width) - 7 - 91)); }
open_accent() { button_accent $(($(client_width) - 102 - 91)); }
accented() { [ "$("$1")" -ge 40 ]; }
plain() { [ "$("$1")" -le 10 ]; }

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
xprop -id "$main" _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE || fail "the window is not kept on top"
[ "$(icon_sizes)" = "16 32 48" ] || fail "the icon offers images of $(icon_sizes) pixels, not 16 32 48"
echo "icon: images of $(icon_sizes) pixels"
# Schließen drawn as the default button; while Öffnen has the focus (Tab, Tab), Enter presses that one, and it
# is drawn so instead.
wait_until "Schließen drawn as the default button (accent $(close_accent))" accented close_accent
plain open_accent || fail "Öffnen drawn as a default button as well (accent $(open_accent))"
echo "default button: accent of Schließen $(close_accent), of Öffnen $(open_accent)"
xdotool windowactivate --sync "$main"
keys Tab Tab
wait_until "Öffnen drawn as the default button once it has the focus (accent $(open_accent))" accented open_accent
wait_until "Schließen drawn as a plain button while Öffnen has the focus (accent $(close_accent))" plain close_accent
echo "default button with the focus on Öffnen: accent of Schließen $(close_accent), of Öffnen $(open_accent)"
finish

# ---- scaled screens: the same bold strokes and character cell, in device pixels ----

for scaled in "1.5 24 3" "2 32 4"; do
    read -r factor pitch stem <<<"$scaled"
    QT_SCALE_FACTOR=$factor start
    wait_until "at scale $factor, the usage text $pitch pixels apart with stems of $stem (it shows $(status_text_look "$factor"))" \
        status_text_look_is "$pitch $stem" "$factor"
    echo "usage text at scale $factor: line pitch and stem width $(status_text_look "$factor")"
    finish
done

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

# ---- the open dialog's name column: the longest name whole, at the first size and narrower ----

# The detail list of the open dialog as drawn, as "name column width, right end of the names' ink, rows, room
# right of the list's right edge" (the last tells a list drawn at the dialog's present width): the
# list's frame and its header's section edges are the vertical lines one pixel wide; the names' ink is looked
# for from the first edge leftwards in each line of the list, and rows are bands of lines with ink, four blank
# lines or more apart.
dialog_columns()
{
    import -window "$dialog" -colorspace gray -compress none pgm:- 2>/dev/null | awk '
        { for (i = 1; i <= NF; ++i) v[n++] = $i }
        END {
            width = v[1]; height = v[2]
            for (x = 1; x < width - 1; ++x) {  # the longest run of a line one pixel wide at each x
                run = 0; longest[x] = 0
                for (y = 0; y < height; ++y) {
                    at = 4 + y * width + x
                    if (v[at] < v[at - 1] - 15 && v[at] < v[at + 1] - 15) {
                        if (++run > longest[x]) { longest[x] = run; top[x] = y - run + 1 }
                    } else run = 0
                }
            }
            # The header: short lines (its section edges) that start where a long line (the list frame) starts,
            # right of it.
            for (x = 1; x < width - 1; ++x) {
                if (longest[x] < 100) continue
                for (s = x + 1; s < width - 1; ++s) {
                    if (longest[s] >= 12 && longest[s] < 60 && top[s] == top[x]) {
                        if (!found || x > frame) { frame = x; edge = s; headerEnd = top[x] + longest[s]; found = 1 }
                        break
                    }
                }
            }
            if (!found) { print "no list"; exit }
            blank = 4
            for (y = headerEnd + 1; y < top[frame] + longest[frame] - 1; ++y) {
                inked = 0
                for (x = edge - 1; x > frame; --x)
                    if (v[4 + y * width + x] < 110) { if (x > ink) ink = x; inked = 1; break }
                if (inked && blank >= 4) ++rows  # an underscore stands a line or two below its name
                blank = inked ? 0 : blank + 1
            }
            for (right = width - 2; right > edge && longest[right] < 100; --right) ;
            print edge - frame - 1, ink - frame, rows, width - 1 - right
        }'
}
dialog_width() { xwininfo -id "$dialog" | awk '/Width:/ { print $2 }'; }
dialog_width_is() { [ "$(dialog_width)" = "$1" ]; }
listed_rows_are() { [ "$(dialog_columns | cut -d' ' -f3)" = "$1" ]; }
name_column_wider() { [ "$(dialog_columns | cut -d' ' -f1)" -gt "$1" ]; }

control ''
start
printf '<kunden/>\n' >"$home/kunden.xml_dorvexed.xml"  # the longest name in the folder
xmlFiles=$(find "$home" -maxdepth 1 -name '*.xml' | wc -l)
xdotool windowactivate --sync "$main"
keys ctrl+o
wait_until "the open dialog" find_dialog
wait_until "the dialog at its first size (it is $(dialog_width) wide)" dialog_width_is 560
wait_until "the list to show the folder's $xmlFiles XML files (it shows $(dialog_columns))" listed_rows_are "$xmlFiles"
read -r firstName _ <<<"$(dialog_columns)"
# Wide enough for every name whole: the names' ink as it is when nothing is cut.
xdotool windowsize "$dialog" 1000 360
wait_until "the dialog 1000 pixels wide" dialog_width_is 1000
wait_until "the name column to take the room (it is $(dialog_columns))" name_column_wider "$firstName"
read -r wideName wholeInk _ <<<"$(dialog_columns)"
names_whole()
{
    local name ink rows room
    read -r name ink rows room <<<"$(dialog_columns)"
    [ "$ink" = "$wholeInk" ] && [ "$room" -lt 20 ]
}
for width in 560 440; do
    xdotool windowsize "$dialog" "$width" 360
    wait_until "the dialog $width pixels wide" dialog_width_is "$width"
    wait_until "the longest name whole at $width pixels (its ink ends at $wholeInk, here: $(dialog_columns))" names_whole
    echo "dialog at $width pixels: name column $(dialog_columns | cut -d' ' -f1) pixels, the longest name whole ($wholeInk); at 1000: $wideName"
done
keys Escape
wait_until "the dialog to close" no_dialog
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

# ---- a Wayland session: weston with XWayland, as GNOME and Plasma run theirs ----

# A headless weston with its XWayland: both WAYLAND_DISPLAY and DISPLAY are set, as in such a session. The
# program runs on X11 there (XWayland), where it can keep itself on top and place itself; with a Wayland
# display alone it runs on Wayland; a platform the user chose wins.
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
weston --backend=headless-backend.so --xwayland --socket=dorvexer-test --idle-time=0 >"$work/weston.log" 2>&1 &
weston=$!
pids+=($weston)
xwayland_display() { sed -n 's/.*xserver listening on display \(:[0-9]*\).*/\1/p' "$work/weston.log" | head -n 1; }
weston_ready_or_gone() { [ -n "$(xwayland_display)" ] || ! kill -0 "$weston" 2>/dev/null; }
wait_until "weston to announce its X display" weston_ready_or_gone
if [ -z "$(xwayland_display)" ]; then
    echo "Wayland session: skipped, weston did not start here:"
    tail -n 5 "$work/weston.log"
else
    xDisplay=$(xwayland_display)
    # The platform the program runs on, from the Qt platform library its process has loaded.
    platform_of() { sed -n 's/.*libq\(xcb\|wayland-generic\)\.so$/\1/p' "/proc/$1/maps" 2>/dev/null | head -n 1; }
    platform_loaded() { [ -n "$(platform_of "$running")" ]; }
    for row in "DISPLAY=$xDisplay WAYLAND_DISPLAY=dorvexer-test|xcb" "WAYLAND_DISPLAY=dorvexer-test|wayland-generic" \
        "DISPLAY=$xDisplay WAYLAND_DISPLAY=dorvexer-test QT_QPA_PLATFORM=wayland|wayland-generic"; do
        session=${row%|*}
        expected=${row#*|}
        (cd "$home" && exec env -u DISPLAY -u WAYLAND_DISPLAY $session ./dorvexer) >>"$work/program.log" 2>&1 &
        running=$!
        pids+=($running)
        wait_until "the program's platform with $session" platform_loaded
        [ "$(platform_of "$running")" = "$expected" ] ||
            fail "with $session the program runs on $(platform_of "$running"), not $expected"
        if [ "$expected" = xcb ]; then
            # On top as X11 says it: the state the program asks for where the window manager offers it.
            # weston's own X window manager offers none (its _NET_SUPPORTED has no _NET_WM_STATE_ABOVE); GNOME's
            # and Plasma's do.
            main=
            find_on_xwayland()
            {
                main=$(DISPLAY=$xDisplay xdotool search --all --onlyvisible --pid "$running" --name '^Dorvexer$' 2>/dev/null | head -n 1)
                [ -n "$main" ]
            }
            wait_until "the window on weston's X display" find_on_xwayland
            if DISPLAY=$xDisplay xprop -root _NET_SUPPORTED | grep -q _NET_WM_STATE_ABOVE; then
                above() { DISPLAY=$xDisplay xprop -id "$main" _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE; }
                wait_until "the window kept on top on weston's X display" above
                onTop="kept on top"
            else
                onTop="on top not offered by weston's X window manager"
            fi
        fi
        echo "Wayland session, $session: the program runs on $(platform_of "$running")${onTop:+, $onTop}"
        onTop=
        kill "$running"
        wait "$running" 2>/dev/null
    done
fi

echo "PASS"
