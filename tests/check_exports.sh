#!/usr/bin/env bash
# libzelq.so exports its C ABI and nothing else: no C++ symbol (a class of
# core's, or a standard template the compiler instantiated), and every
# exported name is one a public header declares.
#   check_exports.sh LIBZELQ_SO SOURCE_DIR
set -euo pipefail
library=$1
headers=("$2"/include/zelq/*.h)
status=0

cxx=$(nm -D --defined-only "$library" | c++filt | grep '::' || true)
if [ -n "$cxx" ]; then
	echo "FAILED: $library exports C++ symbols:" >&2
	echo "$cxx" >&2
	status=1
fi
for name in $(nm -D --defined-only "$library" | awk '{ print $3 }'); do
	if ! grep -qw -- "$name" "${headers[@]}"; then
		echo "FAILED: $library exports $name, which no header in include/zelq/ declares" >&2
		status=1
	fi
done
exit $status
