#!/usr/bin/env bash
# The bash completion of isp offers what the tool takes: options, the COMn aliases' numbers as
# the port, the mode words after it, the region presets.
set -u
. "$(dirname "$0")/isp.bash-completion"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ln -s /dev/null "$dir/COM5"
ln -s /dev/nonexistent "$dir/COM12"
export ISP_PORTS_DIR=$dir
failed=0
complete_line() { # words of the line, the last one being completed
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _isp
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}
expect() { # description, wanted, got
  if [ "$2" != "$3" ]; then
    echo "$1: wanted '$2', got '$3'"
    failed=1
  fi
}
expect "options" "--help " "$(complete_line isp 5 --he)"
expect "long options" "--gang " "$(complete_line isp --ga)"
expect "the port" "12 5 " "$(complete_line isp '')"
expect "the port after an option" "12 5 " "$(complete_line isp --json '')"
expect "the port after --log FILE" "12 5 " "$(complete_line isp --log x.log '')"
expect "the mode word" "AUTO AUTODEFAULT " "$(complete_line isp 5 AU)"
expect "the region" "REG=B= REG=G= REG=W= REG=Y= " "$(complete_line isp 5 AUTO REG)"
exit $failed
