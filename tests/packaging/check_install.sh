#!/usr/bin/env bash
# check_install.sh CMAKE BUILD_DIR SOURCE_DIR HAS_CLI
# Installs the build tree into a temporary prefix, then checks that exactly
# the programs, desktop entry, icon, man pages and README land there, and
# that the installed programs start.
set -uo pipefail
cmake="$1" build="$2" src="$3" has_cli="$4"

tmp="$(mktemp -d)"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    rm -rf "$tmp"
}
trap cleanup EXIT
prefix="$tmp/usr"
export XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

if ! "$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1; then
    cat "$tmp/install.log"
    echo "FAIL: cmake --install"
    exit 1
fi

# Exactly these files; a test or benchmark program here is a fault.
programs=(kelvora kelvora-sim)
[ "$has_cli" = 1 ] && programs+=(kelvora-cli)
expected=(
    share/applications/kelvora.desktop
    share/icons/hicolor/scalable/apps/kelvora.svg
    share/mime/packages/kelvora.xml
    share/doc/kelvora/README.md
    share/doc/kelvora/copyright
    share/doc/kelvora/changelog
)
[ -f "$src/docs/mainwindow.png" ] && expected+=(share/doc/kelvora/docs/mainwindow.png)
for p in "${programs[@]}"; do
    expected+=("bin/$p")
    # kelvora-cli's page comes with its sources.
    [ "$p" != kelvora-cli ] || [ -f "$src/cli/kelvora-cli.1" ] && expected+=("share/man/man1/$p.1")
done
(cd "$prefix" && find . -type f -o -type l) | sed 's|^\./||; s|\.gz$||' | sort >"$tmp/got"
printf '%s\n' "${expected[@]}" | sort >"$tmp/want"
if ! diff -u "$tmp/want" "$tmp/got"; then fail "installed files differ from the list above"; fi

for p in "${programs[@]}"; do
    [ -x "$prefix/bin/$p" ] || fail "bin/$p is not executable"
done

# Desktop entry: valid, and it names an installed program and icon.
desktop="$prefix/share/applications/kelvora.desktop"
if [ -f "$desktop" ]; then
    if command -v desktop-file-validate >/dev/null; then
        out="$(desktop-file-validate "$desktop" 2>&1)" || fail "desktop-file-validate: $out"
        [ -z "$out" ] || fail "desktop-file-validate: $out"
    fi
    for key in Type Name Exec Icon Categories; do
        grep -q "^$key=." "$desktop" || fail "desktop entry has no $key"
    done
    exec_prog="$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")"
    [ -x "$prefix/bin/$exec_prog" ] || fail "Exec=$exec_prog is not an installed program"
    icon="$(sed -n 's/^Icon=//p' "$desktop")"
    [ -f "$prefix/share/icons/hicolor/scalable/apps/$icon.svg" ] ||
        fail "Icon=$icon has no installed icon"
fi
svg="$prefix/share/icons/hicolor/scalable/apps/kelvora.svg"
if [ -f "$svg" ]; then
    grep -q '<svg[^>]*viewBox=' "$svg" || fail "the icon is not a scalable SVG"
fi

# Man pages render without groff warnings and carry the version.
for p in "${programs[@]}"; do
    page="$(ls "$prefix/share/man/man1/$p.1"* 2>/dev/null | head -n 1)"
    [ -n "$page" ] || continue
    if command -v man >/dev/null; then
        text="$(MANWIDTH=80 man --warnings -l "$page" 2>"$tmp/man.err")"
        [ -s "$tmp/man.err" ] && fail "man $p: $(cat "$tmp/man.err")"
        grep -q "^NAME" <<<"$text" || fail "man $p has no NAME section"
        grep -q "$p" <<<"$text" || fail "man $p does not name $p"
    fi
    if zcat -f "$page" | grep -q '@[A-Z_]*@'; then fail "man $p has an unreplaced @VARIABLE@"; fi
done

cmp -s "$src/README.md" "$prefix/share/doc/kelvora/README.md" || fail "README differs from the source"

# The installed programs run.
sim="$prefix/bin/kelvora-sim"
"$sim" >/dev/null 2>"$tmp/usage"
rc=$?
[ "$rc" = 2 ] || fail "kelvora-sim without a family exits $rc, not 2"
grep -q "usage: kelvora-sim" "$tmp/usage" || fail "kelvora-sim prints no usage"

"$sim" philips >"$tmp/sim.out" 2>"$tmp/sim.err" &
simpid=$!
pids+=("$simpid")
for _ in $(seq 100); do
    [ -s "$tmp/sim.out" ] && break
    sleep 0.05
done
path="$(head -n 1 "$tmp/sim.out")"
[ -c "$path" ] || fail "kelvora-sim philips printed '$path', not a device"
grep -q "Ctrl+C" "$tmp/sim.err" || fail "kelvora-sim does not say how to stop it"
sleep 0.2
kill -0 "$simpid" 2>/dev/null || fail "kelvora-sim philips ended on its own"
kill -TERM "$simpid"
wait "$simpid"
rc=$?
[ "$rc" = 0 ] || fail "kelvora-sim exits $rc on SIGTERM"

if [ "$has_cli" = 1 ]; then
    "$prefix/bin/kelvora-cli" --help >"$tmp/help" 2>&1
    rc=$?
    [ "$rc" = 0 ] || fail "kelvora-cli --help exits $rc"
    grep -q -- "--port" "$tmp/help" || fail "kelvora-cli --help does not mention --port"
fi

# The window program starts on the offscreen platform and keeps running.
QT_QPA_PLATFORM=offscreen "$prefix/bin/kelvora" >"$tmp/gui.log" 2>&1 &
guipid=$!
pids+=("$guipid")
sleep 1
if kill -0 "$guipid" 2>/dev/null; then
    kill -TERM "$guipid"
    wait "$guipid" 2>/dev/null
else
    wait "$guipid"
    fail "kelvora ended at start with $?: $(cat "$tmp/gui.log")"
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "installed files and programs: all checks passed"
