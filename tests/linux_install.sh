#!/usr/bin/env bash
# A Linux site's installation as a site gets it: `make install` under DESTDIR,
# the systemd unit verified against the installed program, and the Debian
# package: its file list, lintian, and dpkg installing it into a scratch root
# with its maintainer scripts (service user in dialout, /var/lib/torvane with
# the samples), an upgrade that keeps the site's edited INI file, removal and
# purge that keep the data.
#   tests/linux_install.sh <source dir> <build dir>
set -euo pipefail
ROOT=$1
BUILD=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT

# make install: exactly these files, all under DESTDIR.
DESTDIR=$T/dest cmake --install "$BUILD" --prefix /opt/torvane >/dev/null
got=$(cd "$T/dest" && find . -type f | sort)
want=$(printf '%s\n' ./opt/torvane/bin/torvane ./opt/torvane/lib/systemd/system/torvane.service \
  ./opt/torvane/share/torvane/README.txt ./opt/torvane/share/torvane/formular.ini \
  ./opt/torvane/share/torvane/torvane.ini ./opt/torvane/share/man/man1/torvane.1 \
  ./opt/torvane/share/torvane/docs/install-linux.md \
  ./opt/torvane/share/torvane/docs/configuration.md ./opt/torvane/share/torvane/docs/operating.md \
  ./opt/torvane/share/torvane/docs/http-api.md ./opt/torvane/share/torvane/docs/mqtt.md \
  ./opt/torvane/share/torvane/docs/notify.md | sort)
[[ $got == "$want" ]] || fail "make install wrote: $got"
grep -qx 'ExecStart=/opt/torvane/bin/torvane' "$T/dest/opt/torvane/lib/systemd/system/torvane.service" ||
  fail "the unit does not start the installed program"
# The site README names where this installation put things.
readme=$T/dest/opt/torvane/share/torvane/README.txt
for p in /opt/torvane/bin/torvane /opt/torvane/lib/systemd/system/torvane.service \
         /opt/torvane/share/torvane/docs/; do
  grep -qF "$p" "$readme" || fail "the installed README does not name $p"
done
! grep -qE '(^|[^a-z])/usr/(bin|share)' "$readme" || fail "the installed README names /usr paths: $(grep -E '/usr/' "$readme")"

# The unit, against a program that is there.
cmake --install "$BUILD" --prefix "$T/prefix" >/dev/null
SYSTEMD_UNIT_PATH="$T/prefix/lib/systemd/system:" \
  systemd-analyze verify "$T/prefix/lib/systemd/system/torvane.service" ||
  fail "systemd-analyze verify"

# The package.
DEB=$(BUILD=$BUILD "$ROOT/scripts/make-deb")
list=$(dpkg-deb -c "$DEB" | awk '{print $6}')
for f in ./usr/bin/torvane ./lib/systemd/system/torvane.service ./usr/share/torvane/torvane.ini \
         ./usr/share/torvane/formular.ini ./usr/share/torvane/README.txt \
         ./usr/share/torvane/docs/install-linux.md ./usr/share/torvane/docs/configuration.md \
         ./usr/share/torvane/docs/operating.md ./usr/share/torvane/docs/http-api.md \
         ./usr/share/torvane/docs/mqtt.md ./usr/share/torvane/docs/notify.md \
         ./usr/share/doc/torvane/copyright ./usr/share/doc/torvane/changelog.gz \
         ./usr/share/man/man1/torvane.1.gz; do
  grep -qx -- "$f" <<<"$list" || fail "$f is not in the package"
done
if grep -q '^./var/lib/torvane' <<<"$list"; then fail "the package ships the site's folder"; fi
deb_readme=$(dpkg-deb --fsys-tarfile "$DEB" | tar -xO ./usr/share/torvane/README.txt)
for p in /usr/bin/torvane /lib/systemd/system/torvane.service /usr/share/torvane/docs/; do
  grep -qF "$p" <<<"$deb_readme" || fail "the package's README does not name $p"
done
lint=$(lintian --no-cfg "$DEB" 2>&1 || true)
errors=$(grep '^E:' <<<"$lint" || true)
[[ -z $errors ]] || fail "lintian: $errors"
! grep -q 'no-manual-page' <<<"$lint" || fail "lintian: $(grep no-manual-page <<<"$lint")"
# The manual page reads (options, files, signals, exit statuses).
man_text=$(dpkg-deb --fsys-tarfile "$DEB" | tar -xO ./usr/share/man/man1/torvane.1.gz | gunzip |
  MANWIDTH=100 man -l - 2>/dev/null)
for section in OPTIONS FILES SIGNALS 'EXIT STATUS'; do
  grep -q "^$section" <<<"$man_text" || fail "the manual page has no $section"
done

# Installed into a scratch root by dpkg, the maintainer scripts run against it.
R=$T/root
mkdir -p "$R/etc" "$R/var/lib/dpkg/info" "$R/var/lib/dpkg/updates"
touch "$R/var/lib/dpkg/status"
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$R/etc/passwd"
printf 'root:x:0:\ndialout:x:20:\n' >"$R/etc/group"
printf 'root:*:19000:0:99999:7:::\n' >"$R/etc/shadow"
printf 'root:*::\ndialout:*::\n' >"$R/etc/gshadow"
dpkg_root() { dpkg --root="$R" --force-script-chrootless --force-depends --log=/dev/null "$@" >/dev/null 2>&1; }

dpkg_root -i "$DEB" || fail "dpkg -i"
grep -q '^torvane:x:[0-9]*:[0-9]*::/var/lib/torvane:' "$R/etc/passwd" || fail "no service user"
grep -q '^dialout:x:20:torvane$' "$R/etc/group" || fail "the service user is not in dialout"
uid=$(awk -F: '$1 == "torvane" {print $3}' "$R/etc/passwd")
for f in torvane.ini formular.ini; do
  cmp -s "$R/usr/share/torvane/$f" "$R/var/lib/torvane/$f" || fail "sample $f not in /var/lib/torvane"
  [[ $(stat -c %u "$R/var/lib/torvane/$f") == "$uid" ]] || fail "$f is not the service user's"
done
[[ -f $R/lib/systemd/system/torvane.service ]] || fail "no unit"

# The site edits its settings and keeps data; a second install (an upgrade)
# keeps both, removal and purge too.
echo '; edited by the site' >>"$R/var/lib/torvane/torvane.ini"
mkdir -p "$R/var/lib/torvane/data" && echo 'site data' >"$R/var/lib/torvane/data/pl.csv"
edited=$(cat "$R/var/lib/torvane/torvane.ini")
dpkg_root -i "$DEB" || fail "second dpkg -i"
[[ $(cat "$R/var/lib/torvane/torvane.ini") == "$edited" ]] || fail "the upgrade overwrote torvane.ini"
[[ $(grep -c '^torvane:' "$R/etc/passwd") == 1 ]] || fail "the upgrade added a second user"
dpkg_root -r torvane || fail "dpkg -r"
[[ ! -e $R/usr/bin/torvane ]] || fail "the program stayed after removal"
[[ $(cat "$R/var/lib/torvane/torvane.ini") == "$edited" ]] || fail "removal touched torvane.ini"
dpkg_root -P torvane || fail "dpkg -P"
grep -q '^torvane:' "$R/etc/passwd" || fail "purge removed the service user"
[[ $(cat "$R/var/lib/torvane/data/pl.csv") == 'site data' ]] || fail "purge touched the data"
[[ $(cat "$R/var/lib/torvane/torvane.ini") == "$edited" ]] || fail "purge touched torvane.ini"

# A site purged by an earlier package that removed the user, whose uid then
# went to another daemon: a new install gives the folder back to the service.
sed -i "s/^torvane:/otherd:/" "$R/etc/passwd" "$R/etc/shadow"
sed -i "s/^torvane:/otherd:/; s/^\(dialout:.*\)torvane/\1/" "$R/etc/group" "$R/etc/gshadow"
dpkg_root -i "$DEB" || fail "dpkg -i after a foreign uid"
uid=$(awk -F: '$1 == "torvane" {print $3}' "$R/etc/passwd")
[[ -n $uid && $uid != $(awk -F: '$1 == "otherd" {print $3}' "$R/etc/passwd") ]] || fail "no new service user"
for f in "" /torvane.ini /formular.ini /data /data/pl.csv; do
  [[ $(stat -c %u "$R/var/lib/torvane$f") == "$uid" ]] || fail "/var/lib/torvane$f is not the service user's"
done
[[ $(cat "$R/var/lib/torvane/torvane.ini") == "$edited" ]] || fail "the reinstall touched torvane.ini"
echo "linux install: ok ($DEB)"
