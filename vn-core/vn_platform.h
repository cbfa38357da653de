// The few things that differ between the operating systems the programs run
// on, kept in one place so that another platform only changes this module.
#pragma once

// The platform's name for banners: "OSX" on Darwin, otherwise the system
// name uname reports ("Linux"). Never null; "unknown" when uname fails.
const char *vn_platform_name();

// Unmounts the file system mounted at `path` with the system's tool
// (fusermount -u here), run directly, never through a shell, with the path
// as one argument, and waits for it to end. 0 when the tool succeeded;
// otherwise 1 after one syserr line.
//
// `refused`, when given, tells the two failures apart: true when the tool
// ran and reported failure (the mount is busy or the path is not mounted),
// false when it could not be run or did not end normally. The tool's own
// messages go to this process's standard error.
//
// `lazy` detaches the mount at once even when it is busy or its file
// system process is gone (a dead mount answers "Transport endpoint is not
// connected"); the kernel lets it go once nothing uses it.
// The processors this process may run on (its affinity, as taskset sets
// it), at least 1.
unsigned vn_platform_processors();

int vn_platform_unmount(const char *path, bool *refused = nullptr, bool lazy = false);
