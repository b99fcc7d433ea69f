#pragma once
// Where a windowed program's standard output and error go.

namespace qv::platform {

// A Windows program built for the window subsystem starts without a console:
// stdout and stderr reach the caller only through handles it passed (a pipe or
// a file). A stream the caller passed no handle for is connected to the
// console of the parent process, when there is one; otherwise it stays
// silent (writes are dropped without error). Nothing to do elsewhere. Call
// first thing in main, before anything is written.
void connect_parent_console();

}  // namespace qv::platform
