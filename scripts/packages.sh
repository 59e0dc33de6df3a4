# Package lists and an installer that only fetches what is missing.
# Sourced by the set-up scripts.

NORREL_BUILD_PACKAGES="build-essential cmake pkg-config qt6-base-dev libmicrohttpd-dev iproute2"
NORREL_TEST_PACKAGES="libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev \
  xvfb xdotool x11-apps trayer imagemagick libgf-complete-dev libisal-dev uftp iperf3 wrk \
  python3 procps psmisc e2fsprogs mount util-linux"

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
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
}

norrel_jobs() {
  local n
  n=$(nproc 2>/dev/null || echo 2)
  echo $(( n > 1 ? n : 1 ))
}
