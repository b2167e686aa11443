#!/usr/bin/env bash
# Runs the install tests that open the guide page under Wine, with Wine's browser replaced by a
# recording script, so that rundll32.exe url.dll,FileProtocolHandler runs for real and nothing
# is shown. The tests learn where the record goes from LUMARET_TEST_OPEN_RECORD.
#   wine_desktop_test.sh <install_tests.exe> <work folder> <wine command...>
set -euo pipefail
exe=$1
work=$2
shift 2
mkdir -p "$work"
rm -f "$work/opened.txt"
cat >"$work/record-browser" <<SCRIPT
#!/bin/sh
printf '%s\n' "\$*" >> '$work/opened.txt'
SCRIPT
chmod 755 "$work/record-browser"
# The page is opened through the class of .html (and, for short names, .htm) files, as on any
# real Windows. Wine's prefix has it when it was made with mshtml enabled (the build's DLL
# overrides, cmake/testing.cmake); a prefix made without would fail every test below for a
# reason of its own, so that is said first.
for ext in .html .htm; do
  class=$("$@" reg.exe QUERY "HKCR\\$ext" /ve 2>/dev/null | tr -d '\r' || true)
  if ! grep -q 'REG_SZ *htmlfile$' <<<"$class"; then
    echo "the Wine prefix has no htmlfile class for $ext files (made with mshtml disabled?)" >&2
    exit 1
  fi
done
"$@" reg.exe ADD 'HKCU\Software\Wine\WineBrowser' /v Browsers /t REG_SZ /d "$work/record-browser" /f \
  >/dev/null
export LUMARET_TEST_OPEN_RECORD="Z:${work//\//\\}\\opened.txt"
exec "$@" "$exe" --gtest_filter='ShowInstallGuide.*:InstallRun.*:Registration.*'
