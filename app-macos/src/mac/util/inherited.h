// What the program inherits from whoever started it and must not rely on: a supervisor, script or launcher may
// leave standard descriptors closed or SIGCHLD ignored, and exec carries both over.
#pragma once

namespace util {

/// Opens the null device onto each of descriptors 0, 1 and 2 that is closed (0 for reading, 1 and 2 for writing),
/// so that no descriptor the program or a library opens later takes one of their numbers, to be read as standard
/// input or written over as an output. One that cannot be opened stays closed. System calls only; call first in
/// `main`, before any thread starts and anything is opened.
void reserve_standard_descriptors();

/// Sets SIGCHLD to its default action. Ignored, it would have the system reap every child as it ends, so that no
/// exit status could be read and no wait for one would succeed. Call in `main` before the first child and any thread.
void default_sigchld();

}  // namespace util
