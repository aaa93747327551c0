// Start-up and shutdown of the engine process.
#pragma once

// Runs fn on a second thread while the calling (first) thread waits in
// one-second slices, the platform's main-thread loop; returns fn's result.
// A null fn returns 0 at once.
int KyRegionMain(int (*fn)(int, char**), int argc, char** argv);

// The engine's start-up sequence, event loop and shutdown; the result is the
// process's exit code.
int mac_main(int argc, char** argv);
