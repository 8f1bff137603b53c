#!/usr/bin/env bash
# Checks the CI workflows (.github/workflows) against the schema of GitHub's workflow files,
# with the validator that `scripts/setup.sh --dev` installs (npm ci in tests/workflow), and
# that they run the README's test command. Nothing here can run them: GitHub does.
set -euo pipefail
cd "$(dirname "$0")/.."

validator=tests/workflow/node_modules/.bin/action-validator
if [ ! -x "$validator" ]; then
  echo "lint_workflow: the validator is not installed: run bash scripts/setup.sh --dev" >&2
  exit 1
fi
shopt -s nullglob
workflows=(.github/workflows/*.yml .github/workflows/*.yaml)
if ((${#workflows[@]} == 0)); then
  echo "lint_workflow: no workflow in .github/workflows" >&2
  exit 1
fi
for workflow in "${workflows[@]}"; do
  "$validator" "$workflow"
done
if ! grep -q 'bash \.ci/run$' .github/workflows/ci.yml; then
  echo "lint_workflow: .github/workflows/ci.yml does not run the test command (bash .ci/run)" >&2
  exit 1
fi
echo "lint_workflow: ${#workflows[@]} workflow(s) valid"
