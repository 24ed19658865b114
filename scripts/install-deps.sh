#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the fuzzers need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
# The 32-bit x86 build (preset i386) links against the :i386 development
# packages, which Debian multiarch installs beside the 64-bit ones.
if ! dpkg --print-foreign-architectures | grep -qx i386; then $SUDO dpkg --add-architecture i386; fi
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  build-essential cmake ninja-build pkg-config git ca-certificates \
  clang-14 libclang-rt-14-dev llvm-14 \
  libssl-dev libsqlite3-dev sqlite3 libargon2-dev nettle-dev \
  libglib2.0-dev libgmp-dev libsecret-tools gnome-keyring dbus dbus-x11 \
  postgresql-15 libpq-dev \
  libkeyutils-dev keyutils \
  libgtest-dev libgmock-dev googletest libbenchmark-dev \
  libcli11-dev nlohmann-json3-dev \
  libicu-dev valgrind util-linux \
  dpkg-dev debhelper lintian fakeroot \
  g++-multilib libssl-dev:i386 libsqlite3-dev:i386 libargon2-dev:i386 nettle-dev:i386 \
  libgtest-dev:i386 libgmock-dev:i386 libicu-dev:i386 libkeyutils-dev:i386 \
  libglib2.0-dev:i386 libgmp-dev:i386
$SUDO apt-get install -y --no-install-recommends python3-secretstorage python3-keyring python3-jeepney pinentry-curses libsecret-1-dev libglib2.0-bin  # kelto-secret-service: clients under test, pinentry
$SUDO apt-get install -y --no-install-recommends pgbouncer  # PostgreSQL tests: transaction pooling
