#!/usr/bin/env bash
# The shipped programs import at load time only from Windows' KnownDLLs;
# every other system DLL is loaded at run time from the system folder.
set -euo pipefail
objdump=$1
shift
allowed='^(kernel32|advapi32|user32|shell32|ole32|oleaut32|gdi32|msvcrt|comdlg32|shlwapi|setupapi|imagehlp|psapi|ws2_32|rpcrt4|normaliz|difxapi|wldap32|nsi|sechost|clbcatq|combase)\.dll$'
status=0
for exe in "$@"; do
  while read -r dll; do
    if ! [[ ${dll,,} =~ $allowed ]]; then
      echo "$exe imports $dll, which is no KnownDLL"
      status=1
    fi
  done < <("$objdump" -p "$exe" | sed -n 's/^\s*DLL Name: //p')
done
[ $status -eq 0 ] && echo "imports: only KnownDLLs"
exit $status
