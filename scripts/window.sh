# Sets up a copy of the desktop program in a folder of its own, so the
# settings file it reads and rewrites beside itself is never the user's. Source it:
#   . scripts/window.sh
#   window_copy DIR PROGRAM UPK PORT FILE [TITLE]
# copies PROGRAM to DIR/software-update and writes DIR/software-update.ini: the
# pseudo-terminal PORT offered as the port "instrument" and selected, and FILE as
# the update file.

window_copy() {
  local dir=$1 program=$2 upk=$3 port=$4 file=$5 title=${6:-} index
  cp "$program" "$dir/software-update"
  window_settings "$dir/software-update.ini" 0 "$file" "$title" "$port"
  # The window lists the system's ports too, in the order upk ports gives.
  index=$("$upk" ports --settings "$dir/software-update.ini" |
    awk -F '\t' -v port="$port" '$2 == port { print NR - 1; exit }')
  if [[ -z $index ]]; then
    echo "upk ports does not list $port" >&2
    return 1
  fi
  window_settings "$dir/software-update.ini" "$index" "$file" "$title" "$port"
}

# window_settings PATH PORTINDEX FILE TITLE PORT (an empty TITLE: the default)
window_settings() {
  {
    printf '[Common]\r\nPortIndex=%s\r\nFileName=%s\r\n' "$2" "$3"
    [[ -z $4 ]] || printf 'Title=%s\r\n' "$4"
    printf '[SerialComm]\r\ninstrument=%s\r\n' "$5"
  } >"$1"
}
