# Sourced by the install tests: a temporary folder removed on every way out,
# and a guard for the build folder's install manifest.

work="$(mktemp -d "${TMPDIR:-/tmp}/orvane-install-test.XXXXXX")"
_manifest=""
_manifest_existed=0
cleanup() {
  if [[ -n "$_manifest" ]]; then
    if ((_manifest_existed)); then
      cp -p "$work/install_manifest.txt" "$_manifest"
    else
      rm -f "$_manifest"
    fi
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# An install, even into DESTDIR, rewrites the manifest that a
# user's `xargs rm < install_manifest.txt` relies on: put it back afterwards.
keep_install_manifest() {
  _manifest="$1/install_manifest.txt"
  if [[ -e "$_manifest" ]]; then
    _manifest_existed=1
    cp -p "$_manifest" "$work/install_manifest.txt"
  fi
}
