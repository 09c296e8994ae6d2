#!/usr/bin/env bash
# Checks the headers of an installed library: usage PREFIX LIBDIR WORKDIR,
# with PKG_CONFIG_PATH naming the installed naloquicclient.pc.
#  - our msquic.h is in the package's own folder, not at the top of the
#    include tree, where it would shadow a real msquic in the same prefix;
#  - every installed header compiles on its own with the package's flags;
#  - msquic.h declares exactly the MsQuic* functions the library exports,
#    and a consumer taking the address of each one links and opens the API.
set -euo pipefail
prefix=$1 libdir=$2 work=$3
include="$prefix/include"
test ! -e "$include/msquic.h" || { echo "msquic.h installed at the top of the include tree"; exit 1; }
test -f "$include/naloquicclient/msquic.h" || { echo "msquic.h missing from include/naloquicclient"; exit 1; }
cflags=$(pkg-config --cflags naloquicclient)
libs=$(pkg-config --libs naloquicclient)
rpath=$(pkg-config --variable=rpath naloquicclient)

echo "--- every installed header compiles on its own"
while IFS= read -r header; do
  # shellcheck disable=SC2086
  printf '#include <%s>\n' "${header#"$include/"}" |
    c++ -std=c++17 -Wall -Wextra -Werror $cflags -fsyntax-only -x c++ - ||
    { echo "the installed header ${header#"$include/"} does not compile alone"; exit 1; }
done < <(find "$include" -name '*.h' | sort)

echo "--- the installed msquic.h declares exactly the entry points the library exports"
msquic_h="$include/naloquicclient/msquic.h"
declared=$(grep -v '^typedef' "$msquic_h" | sed -nE 's/^[A-Za-z_][A-Za-z0-9_ *]* QUIC_API \*?([A-Za-z_][A-Za-z0-9_]*)\(.*/\1/p' | sort -u)
exported=$(nm -D --defined-only "$libdir/libNaloQuicClientLib.so" | awk '$3 ~ /^MsQuic/ {print $3}' | sort -u)
test -n "$declared" || { echo "no function declarations found in $msquic_h"; exit 1; }
if [ "$declared" != "$exported" ]; then
  echo "msquic.h declares: $(echo $declared)"
  echo "the library exports: $(echo ${exported:-nothing})"
  exit 1
fi
# A consumer that takes the address of every declared function must link.
{
  echo '#include <msquic.h>'
  echo '#include <cstdio>'
  echo 'int main() {'
  for name in $declared; do echo "  std::printf(\"%p\\n\", reinterpret_cast<void*>(&$name));"; done
  echo '  const QUIC_API_TABLE* table = nullptr;'
  echo '  if (QUIC_FAILED(MsQuicOpen2(&table))) return 1;'
  echo '  MsQuicClose(table);'
  echo '  return 0;'
  echo '}'
} >"$work/entryPoints.cpp"
# shellcheck disable=SC2086
c++ -std=c++17 -Wall -Wextra -Werror $cflags -o "$work/entry-points" "$work/entryPoints.cpp" $libs $rpath ||
  { echo "a consumer of the installed msquic.h does not link"; exit 1; }
"$work/entry-points" >/dev/null || { echo "MsQuicOpen2 through the installed library failed"; exit 1; }

echo "installed headers: $(echo $declared) declared and exported"
