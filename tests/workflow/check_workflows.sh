#!/bin/sh
# Checks every workflow file of the forge with action-validator, which
# scripts/internal/install-workflow-checker installs.
set -eu
sources=$1
checker=$sources/build/tools/workflow-checker/node_modules/.bin/action-validator
if [ ! -x "$checker" ]; then
    echo "The workflow checker is not installed: scripts/internal/install-workflow-checker installs it (scripts/test runs it)."
    exit 1
fi
for workflow in "$sources"/.github/workflows/*.yml; do
    "$checker" "$workflow"
    echo "ok   $workflow"
done
