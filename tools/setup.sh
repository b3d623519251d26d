#!/bin/sh
# Makes sure the system has what a make target needs.
#
#   tools/setup.sh required DEB[:RPKG]...   stop with a message if missing
#   tools/setup.sh optional DEB[:RPKG]...   install if possible, else go on
#
# DEB is a Debian package; RPKG, when given, is the R package it provides,
# which is how we tell whether it is present. DEB@CMD names a command the
# package provides instead, and DEB%MODULE a module of Debian's Python
# (/usr/bin/python3, not whichever python3 comes first on the PATH). The
# special name r-base-dev stands for R itself with its headers and compilers.
set -u
mode=$1
shift

have_r_dev() {
  command -v Rscript >/dev/null 2>&1 || return 1
  command -v g++ >/dev/null 2>&1 || return 1
  inc=$(R RHOME 2>/dev/null)/include
  [ -f "$inc/R.h" ] || [ -f /usr/share/R/include/R.h ]
}

have_r_pkg() {
  command -v Rscript >/dev/null 2>&1 || return 1
  Rscript -e "quit(status = !requireNamespace('$1', quietly = TRUE))" \
    >/dev/null 2>&1
}

missing=""
for item in "$@"; do
  case "$item" in
    *@*)
      command -v "${item#*@}" >/dev/null 2>&1 || missing="$missing ${item%%@*}"
      continue ;;
    *%*)
      /usr/bin/python3 -c "import ${item#*%}" >/dev/null 2>&1 || missing="$missing ${item%%\%*}"
      continue ;;
  esac
  deb=${item%%:*}
  rpkg=${item#*:}
  [ "$rpkg" = "$item" ] && rpkg=""
  if [ "$deb" = r-base-dev ]; then
    have_r_dev || missing="$missing $deb"
  elif [ -n "$rpkg" ]; then
    have_r_pkg "$rpkg" || missing="$missing $deb"
  fi
done

[ -z "$missing" ] && exit 0

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "Installing Debian packages:$missing"
  export DEBIAN_FRONTEND=noninteractive
  if apt-get update -qq && apt-get install -y -qq --no-install-recommends $missing; then
    exit 0
  fi
  echo "apt-get could not install:$missing" >&2
fi

if [ "$mode" = optional ]; then
  echo "Note: not installed:$missing (the parts that need them are skipped)" >&2
  exit 0
fi
echo "Missing:$missing" >&2
echo "Install them first, for instance: sudo apt-get install$missing" >&2
exit 1
