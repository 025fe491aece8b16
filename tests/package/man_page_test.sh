#!/usr/bin/env bash
# upk(1) as a plain build makes it: troff without warnings, and under each subcommand every
# option that subcommand's --help names.
#   tests/package/man_page_test.sh UPK_1 UPK
set -euo pipefail
page=$1
upk=$2
export LC_ALL=C ASAN_OPTIONS=detect_leaks=0

[[ -s $page ]] || { echo "$page: no manual page was made" >&2; exit 1; }
warnings=$(groff -man -ww -z "$page" 2>&1)
[[ -z $warnings ]] || { echo "$page: troff warnings:" >&2; echo "$warnings" >&2; exit 1; }
text=$(MANWIDTH=80 man -l "$page" 2>/dev/null | col -b)

# The subcommand's part of the page: from its heading to the next heading.
part_of() {
  awk -v head="   upk $1 " 'index($0, head) == 1 { on = 1; next }
                             on && (/^   upk / || /^[A-Z]/) { exit }
                             on' <<<"$text"
}
# An entry of its own for the option, not a mention in another's text: "       --name ..." or
# "       -x,--name ...".
has_entry() {
  grep -qE -- "^ {7}(-[a-zA-Z],)?$1( |\$)"
}

failed=0
subcommands=$("$upk" --help | sed -n '/^Subcommands:/,/^$/p' | awk '/^  [^ ]/ { print $1 }')
[[ -n $subcommands ]] || { echo "upk --help lists no subcommands" >&2; exit 1; }
for sub in $subcommands; do
  part=$(part_of "$sub")
  [[ -n $part ]] || { echo "upk.1 has no part for upk $sub" >&2; failed=1; continue; }
  # The options its help lists, each at the start of an entry: "  --name ..." or "  -x,--name ...".
  for option in $("$upk" "$sub" --help | sed -n 's/^  \(-[a-zA-Z],\)\{0,1\}\(--[a-z][a-z0-9-]*\).*/\2/p'); do
    has_entry "$option" <<<"$part" || { echo "upk.1: upk $sub lacks $option" >&2; failed=1; }
  done
done
# The ones a reader of the README looks for first, whatever the help says.
for want in flash:--repeat pack:--page-size; do
  sub=${want%%:*} option=${want#*:}
  part_of "$sub" | has_entry "$option" || { echo "upk.1: upk $sub lacks $option" >&2; failed=1; }
done
exit $failed
