# Sourced by the bench scripts: where the repository and the build folder are,
# and how to find a built program (every target lands in the build folder's root).
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# resolve_build [DIR]: sets $build, relative paths taken from the repository.
resolve_build() {
  build="${1:-$repo/build}"
  [[ "$build" = /* ]] || build="$repo/$build"
}

# built_tool NAME: the path of a built program, or exits with a message.
built_tool() {
  local path="$build/$1"
  [[ -x "$path" ]] || { echo "$(basename "$0"): $1 not found in $build" >&2; exit 1; }
  printf '%s\n' "$path"
}
