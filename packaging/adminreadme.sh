#!/bin/sh
# The administrator's README the package installs, from the repository's
# README: without the developers' commands at its top and the paragraph
# that explains them (a clone's concern, not an installed product's).
#   packaging/adminreadme.sh README.md > README.admin.md
set -e
sed -e '1,/^# Korvalis$/{/^# Korvalis$/!d;}' -e '/^The two commands above/,/^$/d' "$1"
