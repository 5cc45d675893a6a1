#!/usr/bin/env bash
# Installs Quenmoor from a build folder into a temporary prefix and hosts the installed LV2 bundles as a
# user's host would find them: lv2ls lists both plug-ins from <prefix>/lib/lv2 (named through LV2_PATH, as
# for any prefix other than /usr/local), their modules load the installed libraries, and lv2apply runs the
# gain over a sine and scales it.
#
# usage: check-installed-plugins.sh BUILD_FOLDER
set -euo pipefail
build="${1:?usage: check-installed-plugins.sh BUILD_FOLDER}"
for tool in lv2ls lv2apply sox ldd; do
  if ! command -v "$tool" >/dev/null; then
    echo "check-installed-plugins.sh: $tool is missing (see tools/install-deps.sh)" >&2
    exit 1
  fi
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "check-installed-plugins.sh: $*" >&2
  exit 1
}

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
export LV2_PATH="$prefix/lib/lv2"

for name in gain tone; do
  bundle="$LV2_PATH/quenmoor_$name.lv2"
  for file in manifest.ttl "quenmoor_$name.ttl" presets.ttl "quenmoor_$name.so"; do
    [ -f "$bundle/$file" ] || fail "$bundle/$file was not installed"
  done
  # The module finds the installed library, not the build folder's.
  library="$(ldd "$bundle/quenmoor_$name.so" | awk '/libQuenmoorDynamic/ {print $3}')"
  case "$library" in
  "$prefix"/*) ;;
  *) fail "quenmoor_$name.so loads libQuenmoorDynamic from '${library:-nowhere}', not from $prefix" ;;
  esac
done

listed="$(lv2ls)"
for uri in urn:quenmoor:lv2:gain urn:quenmoor:lv2:tone; do
  grep -qx "$uri" <<<"$listed" || fail "lv2ls does not list $uri from $LV2_PATH: $listed"
done

# The gain of 0.5 over a sine at 0.8: the installed plug-in runs in a host and halves the level.
sox -V1 -n -r 48000 -c 2 -b 32 -e floating-point "$work/sine.wav" synth 1 sine 440 vol 0.8
lv2apply -i "$work/sine.wav" -o "$work/out.wav" -c gain 0.5 urn:quenmoor:lv2:gain >"$work/apply.log" 2>&1 ||
  fail "lv2apply failed: $(cat "$work/apply.log")"
peak="$(sox -V1 "$work/out.wav" -n stat 2>&1 | awk '/Maximum amplitude/ {print $3}')"
awk -v p="${peak:-0}" 'BEGIN { exit !(p > 0.39 && p < 0.41) }' ||
  fail "the installed gain of 0.5 turned a peak of 0.8 into ${peak:-nothing}, not 0.4"
echo "check-installed-plugins.sh: the installed LV2 bundles are listed and the gain runs (peak $peak)"
