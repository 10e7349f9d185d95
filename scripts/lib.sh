# Shared steps of scripts/test, scripts/example and the hardening stages:
# installing packages, and making, filling and entering the Debian roots.
# What is built, with which flags, and which tests run is CMake's
# (CMakeLists.txt, CMakePresets.json); the scripts name a preset.
#
# TABLOMIR_VENV      the host's virtual environment (default /var/cache/tablomir/venv-host)
# TABLOMIR_SID_ROOT  the Debian sid root with CPython 3.14 (default /var/cache/tablomir/sid;
#                    about 1.7 GB, made by debootstrap in about a minute on first use)
# TABLOMIR_SKIP_SID  set to 1 to leave out the sid stage of scripts/test: a quick
#                    host-only run (CI always runs the full one)

VENV=${TABLOMIR_VENV:-/var/cache/tablomir/venv-host}
SID_ROOT=${TABLOMIR_SID_ROOT:-/var/cache/tablomir/sid}
SKIP_SID=${TABLOMIR_SKIP_SID:-0}
SID_PACKAGES=python3,python3-dev,python3-dbg,python3-numpy,python3-venv,python3-pip,python3-pytest,python3-hypothesis,python3-openpyxl,python3-xlsxwriter,python3-scikit-build-core,g++,cmake,ninja-build,libpcre2-dev,libboost-dev,zlib1g-dev,libisal-dev

section() { printf '\n==== %s ====\n' "$*"; }

# Runs a command with its output, standard error included, in a log file.
logged() {  # log file, command...
  local log=$1
  shift
  "$@" >"$log" 2>&1
}

# Runs a command that may take a while and, every 15 seconds until it ends,
# says what is still being waited for. Returns the command's status. The
# messages go to standard error, so that silencing the command's output
# (progress "..." cmd >/dev/null) leaves them visible.
progress() {  # what, command...
  local what=$1 pid t0=$SECONDS next=15
  shift
  echo "  $what ..." >&2
  "$@" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    if [ $((SECONDS - t0)) -ge $next ] && kill -0 "$pid" 2>/dev/null; then
      echo "  ... still $what ($((SECONDS - t0)) s)" >&2
      next=$((next + 15))
    fi
  done
  wait "$pid"
  local status=$?
  if [ $status = 0 ]; then echo "  done in $((SECONDS - t0)) s" >&2
  else echo "  failed after $((SECONDS - t0)) s (status $status)" >&2; fi
  return $status
}

# Debian 12 ships Boost 1.74 as libboost-dev; the flat hash map needs 1.81.
boost_package() {
  if apt-cache show libboost1.81-dev >/dev/null 2>&1 && ! apt-cache show libboost-dev 2>/dev/null | grep -qE '^Version: 1\.(8[1-9]|9)'; then
    echo libboost1.81-dev
  else
    echo libboost-dev
  fi
}

install_host_packages() {  # more packages...
  local want=(g++ cmake ninja-build python3-dev python3-venv libpcre2-dev zlib1g-dev libisal-dev debootstrap "$@")
  local missing=()
  for p in "${want[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
  if ! dpkg -s libboost1.81-dev >/dev/null 2>&1 && ! dpkg -s libboost-dev 2>/dev/null | grep -qE '^Version: 1\.(8[1-9]|9)'; then
    missing+=(boost)
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    section "installing Debian packages: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    progress "reading the package lists (apt-get update)" apt-get update -qq
    local list=()
    for p in "${missing[@]}"; do [ "$p" = boost ] && list+=("$(boost_package)") || list+=("$p"); done
    progress "downloading and installing ${list[*]} (apt-get install)" apt-get install -y -qq "${list[@]}" >/dev/null
  fi
}

host_venv() {
  section "building the module for $(python3 --version) into $VENV"
  if [ ! -x "$VENV/bin/python" ]; then
    progress "creating the virtual environment" python3 -m venv "$VENV"
  fi
  progress "updating pip (PyPI)" "$VENV/bin/python" -m pip install -q --upgrade pip >/dev/null
  progress "compiling the module and installing it with its test tools (pip; about a minute)" \
    "$VENV/bin/python" -m pip install -q -Ccmake.define.TABLOMIR_WERROR=ON "$here[test]"
}

# A command run in a root gets a clean environment: this machine's
# variables name its own paths (a CA bundle under /etc/ssl, say) that mean
# other files inside the root.
CLEAN_ENV=(/usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8)

# /proc mounts made by this run, for unmount_ours; a /proc that was mounted
# already belongs to another run and stays.
our_mounts=()
mount_proc() {  # root
  if ! mountpoint -q "$1/proc"; then
    mount -t proc proc "$1/proc" && our_mounts+=("$1/proc")
  fi
}
unmount_ours() {
  local m
  for m in "${our_mounts[@]}"; do umount "$m" 2>/dev/null; done
  our_mounts=()
}

# Makes a minimal Debian sid root with debootstrap unless one is there. It
# is made in DIR.tmp and moved into place, so an interrupted run leaves no
# half-made root under DIR; a half-made one from before goes first, never
# through a file system mounted inside it. SUITE names another release.
debootstrap_root() {  # dir, packages (comma-separated), what it is[, suite]
  local dir=$1 packages=$2 suite=${4:-sid} d m
  [ -x "$dir/usr/bin/python3" ] && return 0
  section "creating $3 at $dir (debootstrap)"
  for d in "$dir" "$dir.tmp"; do
    for m in proc sys dev/pts; do
      mountpoint -q "$d/$m" 2>/dev/null && umount "$d/$m"
    done
  done
  rm -rf --one-file-system "$dir.tmp" "$dir"
  mkdir -p "$(dirname "$dir")"
  local count=${packages//[^,]/}
  if ! progress "downloading and unpacking Debian $suite and the $((${#count} + 1)) packages asked for (debootstrap; log in $dir.log)" \
      logged "$dir.log" debootstrap --variant=minbase --include="$packages" "$suite" "$dir.tmp"; then
    tail -20 "$dir.log"
    return 1
  fi
  mv "$dir.tmp" "$dir"
}

# Installs into the sid root those of the packages it lacks, without what they
# only recommend, as debootstrap makes a new root.
add_sid_packages() {  # package...
  local p missing=()
  for p in "$@"; do
    chroot "$SID_ROOT" dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  section "adding packages to the sid root: ${missing[*]}"
  cp /etc/resolv.conf "$SID_ROOT/etc/resolv.conf" 2>/dev/null
  # The mirror's sid index may carry a Valid-Until date behind this machine's
  # clock; another apt run in the root is waited for.
  progress "reading sid's package lists (apt-get update)" \
    chroot "$SID_ROOT" apt-get -o Acquire::Check-Valid-Until=false -o DPkg::Lock::Timeout=600 update -qq &&
    progress "installing ${missing[*]} in the sid root (apt-get install)" \
      env DEBIAN_FRONTEND=noninteractive chroot "$SID_ROOT" apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
      --no-install-recommends "${missing[@]}" >/dev/null
}

sid_root() {
  debootstrap_root "$SID_ROOT" "$SID_PACKAGES" "the sid root (about 1.7 GB, a minute or more)" || return 1
  # A root cached by an earlier run may lack packages added to the list since.
  add_sid_packages ${SID_PACKAGES//,/ }
}

# Lets pip in a root reach the package index the way this machine does:
# with its name servers and the certificate authorities it trusts (a proxy
# may have an authority of its own). Prints the bundle's path in the root,
# for PIP_CERT, or nothing when this machine names none.
pip_cert_in_root() {  # root
  local ca=${PIP_CERT:-/etc/ssl/certs/ca-certificates.crt}
  cp /etc/resolv.conf "$1/etc/resolv.conf" 2>/dev/null
  [ -f "$ca" ] && mkdir -p "$1/work" && cp "$ca" "$1/work/host-ca.crt" && echo /work/host-ca.crt
}

# Brings a copy of the checkout in a root up to date, leaving its build/
# alone. A file whose content is unchanged keeps the copy's time; any other
# gets the time of this copy, so the build tree recompiles exactly what
# changed, also a file put back to an earlier state.
sync_into_root() {  # source dir, destination
  local src=$1 dest=$2 stage f
  stage=$(mktemp -d)
  tar -C "$src" --exclude=./build --exclude=./dist --exclude=./wheelhouse --exclude=./.venv --exclude=./.git \
    --exclude=./.hypothesis --exclude=__pycache__ -cf - . | tar -C "$stage" -xf -
  mkdir -p "$dest/build"
  (cd "$dest" && find . -path ./build -prune -o -type f -print) | while IFS= read -r f; do
    [ -f "$stage/$f" ] || rm -f "$dest/$f"
  done
  (cd "$stage" && find . -type f) | while IFS= read -r f; do
    cmp -s "$stage/$f" "$dest/$f" || { mkdir -p "$(dirname "$dest/$f")" && cp "$stage/$f" "$dest/$f"; }
  done
  rm -rf "$stage"
}

# Brings the checkout's copy in the root up to date and runs the engine
# tests, the test suite and the type checks there on its python3.
run_in_sid() {  # source dir
  sync_into_root "$1" "$SID_ROOT/work/tablomir"
  # Sample workbooks fetched outside the checkout go where the tests look by default.
  if [ -n "${TABLOMIR_SAMPLES:-}" ] && [ -d "$TABLOMIR_SAMPLES" ]; then
    rm -rf "$SID_ROOT/work/tablomir/tests/data/samples"
    mkdir -p "$SID_ROOT/work/tablomir/tests/data/samples" &&
      cp -a "$TABLOMIR_SAMPLES/." "$SID_ROOT/work/tablomir/tests/data/samples/"
  fi
  mount_proc "$SID_ROOT"
  local root_ca
  root_ca=$(pip_cert_in_root "$SID_ROOT")  # pip installs mypy and rustpy-xlsxwriter there
  chroot "$SID_ROOT" "${CLEAN_ENV[@]}" ${root_ca:+PIP_CERT=$root_ca} /bin/bash -c "$(declare -f progress)"'
    set -uo pipefail
    cd /work/tablomir
    echo "compiler: g++ $(g++ -dumpfullversion)"
    cmake --preset engine >/dev/null &&
      progress "compiling the engine tests (about a minute)" cmake --build --preset engine >/dev/null &&
      ctest --preset engine -j "$(nproc)" || exit 1
    [ -x /opt/venv/bin/python ] || python3 -m venv --system-site-packages /opt/venv
    # The test extra comes from the Debian packages of SID_PACKAGES; pip adds what they lack.
    progress "compiling the module and installing it into /opt/venv with the test extra (pip; about a minute)" \
      /opt/venv/bin/python -m pip install -q --no-build-isolation -Ccmake.define.TABLOMIR_WERROR=ON ".[test]" || exit 1
    echo "interpreter: $(/opt/venv/bin/python --version) (/opt/venv/bin/python)"
    status=0
    /opt/venv/bin/python -m pytest -q -p no:cacheprovider tests || status=1
    progress "type-checking the stubs and examples (mypy from PyPI)" \
      bash scripts/typecheck /opt/venv/bin/python || status=1
    exit $status
  '
  local rc=$?
  unmount_ours
  return $rc
}
