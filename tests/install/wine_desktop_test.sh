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
# A prefix made without mshtml has no program for .html (nor, for short names, .htm) files;
# any real Windows has one.
for ext in .html .htm; do
  "$@" reg.exe ADD "HKCR\\$ext" /ve /t REG_SZ /d htmlfile /f >/dev/null
done
"$@" reg.exe ADD 'HKCU\Software\Wine\WineBrowser' /v Browsers /t REG_SZ /d "$work/record-browser" /f \
  >/dev/null
export LUMARET_TEST_OPEN_RECORD="Z:${work//\//\\}\\opened.txt"
exec "$@" "$exe" --gtest_filter='ShowInstallGuide.*:InstallRun.*:Registration.*'
