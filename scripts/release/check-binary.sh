#!/usr/bin/env bash
# Checks a built tarnel.node from its dynamic section and symbol tables (readelf reads any
# architecture's ELF):
#   - napi_register_module_v1 is its only export;
#   - every undefined symbol it needs without a version is Node-API's, resolved from node
#     (an unversioned libc symbol would be one that the link could not find in its glibc);
# and with --glibc-floor X.Y, as for the release binaries:
#   - no symbol version above GLIBC_X.Y, none of libstdc++ (GLIBCXX, CXXABI) or libgcc_s (GCC);
#   - it needs no shared library but glibc's;
#   - it is stripped;
# with --musl, for the musl release binaries instead: musl has no symbol versions, so
#   - it needs no shared library but musl's libc.so, and no symbol version at all;
#   - it is stripped;
# with --platform linux-x64[-gnu|-musl] or linux-arm64[-gnu|-musl], that it is built for that machine.
# Usage: check-binary.sh [--glibc-floor 2.28 | --musl] [--platform NAME] FILE...
set -euo pipefail
floor=
musl=
platform=
while (($#)); do
  case $1 in
    --glibc-floor) floor=$2; shift 2 ;;
    --musl) musl=yes; shift ;;
    --platform) platform=$2; shift 2 ;;
    --) shift; break ;;
    -*) echo "check-binary: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if (($# == 0)); then
  echo "usage: check-binary.sh [--glibc-floor X.Y] [--platform NAME] FILE..." >&2
  exit 2
fi

version_above() { [[ $1 != "$2" && $(printf '%s\n%s\n' "$1" "$2" | sort -V | tail -n1) == "$1" ]]; }

status=0
for file in "$@"; do
  problems=()
  if [[ ! -f $file ]]; then
    echo "check-binary: $file: no such file" >&2
    status=1
    continue
  fi
  machine=$(readelf -h "$file" | sed -n 's/^ *Machine: *//p')
  case $platform in
    '') ;;
    linux-x64 | linux-x64-*) [[ $machine == *X86-64* ]] || problems+=("built for $machine, not x86-64") ;;
    linux-arm64 | linux-arm64-*) [[ $machine == AArch64 ]] || problems+=("built for $machine, not AArch64") ;;
    *) problems+=("unknown platform $platform") ;;
  esac

  # Num: Value Size Type Bind Vis Ndx Name
  symbols=$(readelf --dyn-syms -W "$file" | awk '$1 ~ /^[0-9]+:$/ && $8 != "" { print $5, $7, $8 }')
  exports=$(awk '$2 != "UND" && $1 != "LOCAL" { print $3 }' <<<"$symbols" | sort -u)
  if [[ $exports != napi_register_module_v1 ]]; then
    problems+=("exports other than napi_register_module_v1: $(tr '\n' ' ' <<<"$exports")")
  fi
  if [[ -n $musl ]]; then
    versions=$(readelf -V -W "$file" | sed -n 's/.*Name: \([A-Za-z_]*_[0-9.]*\) .*/\1/p' | sort -uV)
    [[ -z $versions ]] || problems+=("symbol versions, which musl does not have: $(tr '\n' ' ' <<<"$versions")")
    needed=$(readelf -d -W "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    for lib in $needed; do [[ $lib == libc.so ]] || problems+=("needs $lib"); done
    if readelf -S -W "$file" | grep -q '\.symtab'; then problems+=("not stripped"); fi
    if ((${#problems[@]})); then
      printf 'check-binary: %s: FAIL\n' "$file" >&2
      printf '  %s\n' "${problems[@]}" >&2
      status=1
    else
      printf 'check-binary: %s: ok (%s, musl: needs only %s, exports napi_register_module_v1)\n' "$file" "$machine" "$needed" >&2
    fi
    continue
  fi
  unresolved=$(awk '$2 == "UND" && $1 != "WEAK" && $3 !~ /@/ && $3 !~ /^(napi|node_api)_/ { print $3 }' <<<"$symbols")
  if [[ -n $unresolved ]]; then
    problems+=("undefined symbols with no version and not Node-API's: $(tr '\n' ' ' <<<"$unresolved")")
  fi

  versions=$(readelf -V -W "$file" | sed -n 's/.*Name: \([A-Za-z_]*_[0-9.]*\) .*/\1/p' | sort -uV)
  if [[ -n $floor ]]; then
    for v in $versions; do
      case $v in
        GLIBC_PRIVATE) problems+=("$v") ;;
        GLIBC_[0-9]*) if version_above "${v#GLIBC_}" "$floor"; then problems+=("$v above GLIBC_$floor"); fi ;;
        GLIBCXX_* | CXXABI_* | GCC_*) problems+=("$v: needs the system's libstdc++ or libgcc_s") ;;
      esac
    done
    needed=$(readelf -d -W "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    for lib in $needed; do
      case $lib in
        libc.so.6 | libm.so.6 | libdl.so.2 | libpthread.so.0 | librt.so.1 | ld-linux-*.so.*) ;;
        *) problems+=("needs $lib") ;;
      esac
    done
    if readelf -S -W "$file" | grep -q '\.symtab'; then problems+=("not stripped"); fi
  fi

  highest=$(grep '^GLIBC_[0-9]' <<<"$versions" | tail -n1 || true)
  if ((${#problems[@]})); then
    printf 'check-binary: %s: FAIL\n' "$file" >&2
    printf '  %s\n' "${problems[@]}" >&2
    status=1
  else
    printf 'check-binary: %s: ok (%s, highest %s, exports napi_register_module_v1)\n' \
      "$file" "$machine" "${highest:-no glibc version}" >&2
  fi
done
exit $status
