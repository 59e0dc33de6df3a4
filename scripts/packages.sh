# Package lists and an installer that only fetches what is missing.
# Sourced by the set-up scripts.

NORREL_BUILD_PACKAGES="build-essential cmake pkg-config qt6-base-dev libmicrohttpd-dev libsystemd-dev iproute2"
# The Debian package: man pages, dependencies of the programs.
NORREL_PACKAGE_PACKAGES="scdoc dpkg-dev"
NORREL_TEST_PACKAGES="libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev \
  xvfb xdotool x11-apps trayer imagemagick libgf-complete-dev libisal-dev uftp iperf3 wrk \
  python3 procps psmisc $NORREL_PACKAGE_PACKAGES lintian adduser \
  libcap2-bin prometheus prometheus-alertmanager chromium e2fsprogs mount util-linux ethtool \
  debootstrap systemd-container vde2 nftables"

norrel_install() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  # Tools such as prometheus come with a service of their own: the tests start
  # what they need themselves, so nothing is started at install time.
  local policy=/usr/sbin/policy-rc.d made_policy=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null && $sudo chmod 755 "$policy" &&
      made_policy=1
  fi
  local rc=0
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" || rc=$?
  [ -n "$made_policy" ] && $sudo rm -f "$policy"
  return $rc
}

norrel_jobs() {
  local n
  n=$(nproc 2>/dev/null || echo 2)
  echo $(( n > 1 ? n : 1 ))
}
