#!/usr/bin/env bash
# `tessarin --help`, `--version` and a mistake: answered by the front alone.
#   bash bench/launcher/help.sh BUILD_DIR [RUNS]
set -euo pipefail
bin=$1/bin/tessarin runs=${2:-200}
hyperfine -N --warmup 10 --runs "$runs" -i \
  "$bin --help" "$bin --version" "$bin export --help" "$bin --frobnicate"
