// Broken in-memory invariants stop the process with a fixed message. Never used for
// anything that a file or a caller's input can cause.
#pragma once

namespace ledra {

[[noreturn]] void fatal(const char* message);

}  // namespace ledra
