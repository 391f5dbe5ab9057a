#!/usr/bin/env bash
# npm's prepack step in a clone: the published packages are the main one and one per
# platform, made by `npm run release` into build/release/; a tarball packed from here would
# have no binary and no platform packages to depend on.
echo "prepack: pack with \`npm run release\` (after \`npm run prebuilds\`): it writes the main package and the four platform packages to build/release/" >&2
exit 1
