# Sourced by the scripts that run Windows programs under wine: puts the project's `wine`
# (tests/wine/bin/wine) first on PATH, which runs a 64-bit program in the process it starts even
# where the system's `wine` is the 32-bit loader.
PATH=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/bin:$PATH
