#!/usr/bin/env bash
# Calls between the CoT sensor module's files go one way: the file-level
# graph (an edge from a file to each file defining a symbol it needs) has no
# circle. Inline functions and templates (weak symbols) belong to no file.
#   check_module_calls.sh OBJECT...
set -euo pipefail

edges=$(for object in "$@"; do
	file=$(basename "$object")
	file=${file%%.*}
	nm "$object" | awk -v file="$file" '
		NF == 3 && $2 ~ /^[TDBR]$/ { print "def", file, $3 }
		NF == 2 && $1 == "U" { print "use", file, $2 }'
done | awk '
	$1 == "def" { owner[$3] = $2; next }
	{ uses[NR] = $2 " " $3 }
	END {
		for (i in uses) {
			split(uses[i], u, " ")
			if ((u[2] in owner) && owner[u[2]] != u[1])
				print u[1], owner[u[2]]
		}
	}' | sort -u)

if [ -z "$edges" ]; then
	echo "FAILED: no calls between the files given; is this the module's objects?" >&2
	exit 1
fi
if ! loop=$(tsort <<<"$edges" 2>&1 >/dev/null) || [ -n "$loop" ]; then
	echo "FAILED: the module's files call each other in a circle:" >&2
	echo "$loop" >&2
	echo "The calls between them:" >&2
	echo "$edges" >&2
	exit 1
fi
