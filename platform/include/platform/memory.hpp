#pragma once
// How freed memory goes back to the system.

namespace platform {

// From here on, every large block goes back to the system as soon as it is freed. The delta
// engine holds big buffers one after another (indexes, then compressors); without this, the
// C library may keep freed ones mapped for later and the process's peak memory grows by them.
void return_large_blocks_promptly();

}  // namespace platform
