#!/bin/sh
# Writes the manifest's version into the worker's RELEASE constant: run it on the extension
# folder after every change of "version" and before packaging.
#   usage: stamp-release.sh <extension folder> [worker script, default src/bg.js]
set -eu
folder=$1
worker=$folder/${2:-src/bg.js}
version=$(sed -n 's/^ *"version" *: *"\([0-9.]*\)".*/\1/p' "$folder/manifest.json")
case $version in
  '' | *[!0-9.]*) echo "stamp-release: no \"version\" line in $folder/manifest.json" >&2; exit 1 ;;
esac
grep -q "^const RELEASE = '[^']*';" "$worker" ||
  { echo "stamp-release: no RELEASE line in $worker" >&2; exit 1; }
sed -i.orig "s/^const RELEASE = '[^']*';/const RELEASE = '$version';/" "$worker"
rm -f "$worker.orig"
echo "$worker: RELEASE = '$version'"
