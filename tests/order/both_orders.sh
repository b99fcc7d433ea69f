#!/usr/bin/env bash
# Runs a whole test program in one process, first in its own order and then in
# reverse (its main reads QV_TEST_ORDER): a test that passes only after, or
# fails only after, what another test left behind in the process fails here.
# argv: the test program.
set -uo pipefail
program=$1
status=0
echo "== $(basename "$program"), in order"
"$program" --gtest_brief=1 || status=1
echo "== $(basename "$program"), in reverse"
QV_TEST_ORDER=reverse "$program" || status=1
exit $status
