# Sourced by the scripts that need Debian packages: ensure_debian_packages NAME PACKAGE...
# installs the packages that are not installed when run as root (adding dpkg's foreign
# architecture for a PACKAGE:ARCH first), and otherwise fails naming them. NAME prefixes the
# messages.
ensure_debian_packages() {
  local name=$1 p
  shift
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  if [[ $(id -u) -ne 0 ]]; then
    echo "$name: missing Debian packages: ${missing[*]} (run as root or install them)" >&2
    return 1
  fi
  echo "$name: installing ${missing[*]}" >&2
  local host_arch
  host_arch=$(dpkg --print-architecture)
  for p in "${missing[@]}"; do
    if [[ $p == *:* && ${p#*:} != "$host_arch" ]] && ! dpkg --print-foreign-architectures | grep -qx "${p#*:}"; then
      dpkg --add-architecture "${p#*:}"
    fi
  done
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
