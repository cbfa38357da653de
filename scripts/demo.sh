#!/bin/sh
# The main job, end to end on one machine: build, then serve a sample disk
# from a reference subject agent, register it with the coordinator, mount it
# read-only through the examiner tool and prove the mounted file identical to
# the disk image.
set -eu
cd "$(dirname "$0")/.."

sh scripts/deps.sh
echo "== Building Varnel"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)"

if [ ! -x build/vn-coord/vn_coord ] || [ ! -x build/vn-exa/vn_exa ] || [ ! -x build/vn-subject/vn_subject ]; then
    cat <<MSG
== Built the core runtime. The end-to-end walk-through needs the coordinator,
   the examiner tool and the reference subject agent, which are not built yet.
   Once they are, this command will:
     1. start the coordinator (vn_coord start -d),
     2. start a subject agent serving a sample disk image, which registers,
     3. list it with "vn_exa cache",
     4. mount its disk with "vn_exa mount -d",
     5. hash the mounted file and the image and compare them,
     6. show "vn_exa active" and list the remote disk's files with
        The Sleuth Kit (fls),
     7. unmount, and stop everything.
MSG
    exit 0
fi
exec tests/isolate.sh sh scripts/demo-run.sh
