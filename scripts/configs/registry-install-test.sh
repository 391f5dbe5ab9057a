#!/usr/bin/env bash
# The install path a user takes, end to end: the packages of `npm run release` published to a
# local registry (verdaccio from npm, on 127.0.0.1, started here and stopped at the end, with
# no uplink), then `npm install tarnel` from it into a fresh project with a PATH that holds
# node, npm and git but no compiler, and a read of this checkout through the package. It
# checks that npm installed exactly the platform package that matches this machine, and
# prints what was installed and its size on disk. Then the install before publication: the
# standalone tarball from a project's folder, and `npm ci` in a clean copy of that project.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
work=$(mktemp -d)
registry_pid=
cleanup() {
  if [[ -n $registry_pid ]]; then kill "$registry_pid" 2>/dev/null || true; wait "$registry_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

[[ -f build/release/tarballs.txt ]] || { echo "registry-install-test: run \`npm run release\` first" >&2; exit 1; }
tools=build/registry-tools
if [[ ! -x $tools/node_modules/.bin/verdaccio ]]; then
  npm install --prefix "$tools" --no-audit --no-fund --no-save --loglevel=error verdaccio@6.8.0 >/dev/null
fi

port=$(node -e 'const s = require("node:net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });')
registry=http://127.0.0.1:$port/
mkdir -p "$work/storage" "$work/home"
cat >"$work/config.yaml" <<EOF
storage: $work/storage
auth:
  htpasswd:
    file: $work/htpasswd
    max_users: 10
uplinks: {}
packages:
  '**':
    access: \$all
    publish: \$authenticated
listen: 127.0.0.1:$port
log: { type: file, path: $work/verdaccio.log, level: warn }
EOF
"$tools/node_modules/.bin/verdaccio" --config "$work/config.yaml" >"$work/verdaccio.out" 2>&1 &
registry_pid=$!
for _ in $(seq 100); do
  if curl -fsS "${registry}-/ping" >/dev/null 2>&1; then break; fi
  kill -0 "$registry_pid" 2>/dev/null || { cat "$work/verdaccio.out" >&2; exit 1; }
  sleep 0.2
done

# A user of this registry only: its token goes into the publishing npmrc.
token=$(curl -fsS -X PUT -H 'content-type: application/json' \
  -d '{"name":"release","password":"release-password"}' "${registry}-/user/org.couchdb.user:release" |
  node -e 'let s = ""; process.stdin.on("data", (d) => { s += d; }).on("end", () => console.log(JSON.parse(s).token));')
printf '//127.0.0.1:%s/:_authToken=%s\n' "$port" "$token" >"$work/publish.npmrc"
while read -r tarball; do
  npm publish --registry "$registry" --userconfig "$work/publish.npmrc" --access public "build/release/$tarball" --loglevel=error >/dev/null
  echo "published $tarball" >&2
done <build/release/tarballs.txt

# Only what a user without a build toolchain has.
mkdir -p "$work/bin"
for tool in node npm git sh env; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
run() {
  env -i PATH="$work/bin" HOME="$work/home" npm_config_cache="$work/npm-cache" npm_config_registry="$registry" \
    npm_config_update_notifier=false npm_config_audit=false npm_config_fund=false "$@"
}
for compiler in cc gcc g++ c++ clang make cmake; do
  if run sh -c "command -v $compiler" >/dev/null; then
    echo "registry-install-test: $compiler is on the restricted PATH" >&2
    exit 1
  fi
done

mkdir -p "$work/project"
cd "$work/project"
run npm init -y >/dev/null
run npm install tarnel --loglevel=error >/dev/null
expected=$(run node -e '
  const path = require("node:path");
  const { PLATFORMS, detectLibc } = require(path.join(path.dirname(require.resolve("tarnel")), "lib", "load-binary.js"));
  const p = PLATFORMS.find((x) => x.platform === process.platform && x.arch === process.arch && x.libc === detectLibc());
  console.log(`@tarnel/${p.name}`);')
installed=$(cd node_modules && ls -d @tarnel/* 2>/dev/null | tr '\n' ' ')
echo "installed: $(ls node_modules | tr '\n' ' ')(${installed% })" >&2
du -sk node_modules/tarnel node_modules/@tarnel/* | awk '{ printf "  %s: %.1f MB on disk\n", $2, $1 / 1024 }' >&2
if [[ $installed != "$expected " ]]; then
  echo "registry-install-test: npm installed ${installed:-no platform package}, not just $expected" >&2
  exit 1
fi
if [[ $(ls node_modules | grep -cvx -e tarnel -e @tarnel) != 0 ]]; then
  echo "registry-install-test: more than tarnel and its platform package: $(ls node_modules)" >&2
  exit 1
fi
run node -e '
  const { readWorktreeState } = require("tarnel");
  readWorktreeState(process.argv[1], process.env).then((outcome) => {
    if (!outcome.state) throw new Error(`read failed: ${JSON.stringify(outcome)}`);
    console.log(`read ${process.argv[1]}: ${outcome.state.dirtyCount} dirty, branch ${outcome.state.branch}, fingerprint ${outcome.state.statusFingerprint.slice(0, 12)}`);
  });' "$repo" >&2
run node_modules/.bin/tarnel-status --short "$repo" >/dev/null

# Before the packages are on the registry, as the README gives it: the standalone tarball in
# the project, installed from there with no registry at all; then `npm ci` in a clean copy
# of the project (package.json, its lock file and the tarball), which must take the same
# package and load this platform's binary from its prebuilds/.
standalone=tarnel-$(node -p 'require(process.argv[1]).version' "$repo/package.json")-standalone.tgz
mkdir -p "$work/early/vendor" "$work/early-copy"
cp "$repo/build/release/$standalone" "$work/early/vendor/"
cd "$work/early"
run npm init -y >/dev/null
run npm install --offline --loglevel=error "./vendor/$standalone" >/dev/null
cp -r package.json package-lock.json vendor "$work/early-copy/"
cd "$work/early-copy"
run npm ci --offline --loglevel=error >/dev/null
if [[ $(ls node_modules) != tarnel ]]; then
  echo "registry-install-test: npm ci of the standalone tarball installed $(ls node_modules | tr '\n' ' ')" >&2
  exit 1
fi
run node -e '
  const { readWorktreeState } = require("tarnel");
  const maps = require("node:fs").readFileSync("/proc/self/maps", "utf8");
  const binary = maps.split("\n").map((line) => line.split(/\s+/)[5]).find((file) => file && file.endsWith("/tarnel.node"));
  if (!binary || !binary.includes("/node_modules/tarnel/prebuilds/")) throw new Error(`loaded ${binary}, not a binary of the package`);
  readWorktreeState(process.argv[1], process.env).then((outcome) => {
    if (!outcome.state) throw new Error(`read failed: ${JSON.stringify(outcome)}`);
    console.log(`standalone, after npm ci in a clean copy: loaded ${binary.slice(binary.indexOf("node_modules"))}, read ${outcome.state.dirtyCount} dirty`);
  });' "$repo" >&2
echo "registry-install-test: ok" >&2
