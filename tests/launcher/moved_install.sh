#!/usr/bin/env bash
# An install keeps working once its prefix moves: the version the window reads
# is found from the program's own folder, the manual page and the completions
# land where man and the shells look, and the completions offer the words of
# --help.
#   moved_install.sh TESSARIN CMAKE VERSION_PROBE
. "$(dirname "$0")/../e2e/lib.sh" "$@"
bin=$1 cmake=$2 probe=$3
build=$(cd "$(dirname "$bin")/.." && pwd)
version=$(cat "$build/bin/../share/tessarin/version.txt")

"$cmake" --install "$build" --prefix "$E2E_TMP/D1" >/dev/null
mv "$E2E_TMP/D1" "$E2E_TMP/D2"
prefix=$E2E_TMP/D2
app_dir=$prefix/libexec/tessarin
[ -x "$app_dir/tessarin-app" ] || e2e_fail "no tessarin-app in $app_dir"

# The probe stands where the program does, under libexec and in bin/.
for dir in "$app_dir" "$prefix/bin"; do
  cp "$probe" "$dir/version-probe"
  read_back=$("$dir/version-probe" | head -n 1)
  [ "$read_back" = "$version" ] || e2e_fail "from $dir the version reads '$read_back': $("$dir/version-probe")"
done
# Without the file, the label's old rule: "unknown".
mv "$prefix/share/tessarin/version.txt" "$E2E_TMP/version.txt"
[ "$("$app_dir/version-probe" | head -n 1)" = unknown ] || e2e_fail "a missing version file reads as a version"
mv "$E2E_TMP/version.txt" "$prefix/share/tessarin/version.txt"
# The build tree's folder appears nowhere in the programs (the prefix may move, the tree may go).
# A sanitizer build names its sources for its reports: not a build that ships.
for program in "$prefix/bin/tessarin" "$app_dir/tessarin-app"; do
  case "$(readelf -d "$program")" in *libasan*) continue ;; esac
  ! grep -q "$build/" "$program" || e2e_fail "$program names the build tree: $(strings "$program" | grep "$build/" | head -n 3)"
done
[ "$("$prefix/bin/tessarin" --version)" = "tessarin $version" ] || e2e_fail "moved --version: $("$prefix/bin/tessarin" --version)"

# The manual page and the completions.
man -l "$prefix/share/man/man1/tessarin.1" 2>/dev/null | grep -q "tessarin export" || e2e_fail "the manual page does not render"
bash -n "$prefix/share/bash-completion/completions/tessarin" || e2e_fail "bash completion: syntax"
[ -f "$prefix/share/zsh/vendor-completions/_tessarin" ] || e2e_fail "no zsh completion"
[ -f "$prefix/share/fish/vendor_completions.d/tessarin.fish" ] || e2e_fail "no fish completion"
if command -v zsh >/dev/null; then zsh -n "$prefix/share/zsh/vendor-completions/_tessarin" || e2e_fail "zsh completion: syntax"; fi
if command -v fish >/dev/null; then fish -n "$prefix/share/fish/vendor_completions.d/tessarin.fish" || e2e_fail "fish completion: syntax"; fi

# bash offers exactly the words --help lists, and the values of --format.
complete_line() {
  bash -c '. "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _tessarin; printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$prefix/share/bash-completion/completions/tessarin" "$@" | sort | tr '\n' ' '
}
words=$("$prefix/bin/tessarin" --help | sed -n '/^Commands:/,/^$/p' | awk 'NR > 1 && NF && $1 != "(none)" {print $1}' | sort | tr '\n' ' ')
[ -n "$words" ] || e2e_fail "--help lists no commands"
[ "$(complete_line tessarin '' | tr ' ' '\n' | grep -v '^-' | tr '\n' ' ')" = "$words" ] ||
  e2e_fail "bash offers '$(complete_line tessarin '')', --help lists '$words'"
[ "$(complete_line tessarin ex)" = "export " ] || e2e_fail "bash completes 'ex' to '$(complete_line tessarin ex)'"
[ "$(complete_line tessarin export --format '')" = "json markdown " ] || e2e_fail "bash --format: $(complete_line tessarin export --format '')"
echo "PASS"
