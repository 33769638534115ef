#!/usr/bin/env bash
# Builds the Debian package dist/ferrowain_VERSION_ARCH.deb from the tree: a
# build of its own (build-package/, the build type the suite tests; the
# binary is stripped when packed), packed by CPack. Install it with
#   apt install ./dist/ferrowain_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-build-package}
case $build in
  /*) ;;
  *) build=$root/$build ;;
esac
scripts/setup.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERROWAIN_WERROR=ON >/dev/null
cmake --build "$build" -j "${BUILD_JOBS:-$(nproc)}" --target ferrowain ferrowain_manpage ferrowain_changelog
mkdir -p dist
# Only the installed files are packed, so the tests need not be built.
(cd "$build" && cpack -G DEB -B "$root/dist" -D CPACK_CMAKE_GENERATOR=Ninja \
  -D CPACK_INSTALL_CMAKE_PROJECTS="$build;ferrowain;ALL;/" >/dev/null)
rm -rf dist/_CPack_Packages
ls "$root"/dist/ferrowain_*.deb
